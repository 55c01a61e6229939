// The servers of the fleet outside the agents' API: their state on read,
// tags, maintenance, removal and the list.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"
#include "core/text/list_writer.hpp"
#include "store/store.hpp"

namespace fleet {

using json = text::json;
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 in UTC, or null.
json timeOrNull(const std::optional<Time>& t);

// The SQL condition that limits a query to the caller's servers (for the
// alias "s") and its values.
struct Scope {
  std::string cond = "1 = 1";
  store::Params args;
};

// Writes one audit row as the run's actor.
using Audit = std::function<void(store::Db&, std::string_view action, std::string_view target, std::string_view detail)>;

// A server is online while its last report is at most this old.
inline constexpr auto onlineWindow = std::chrono::seconds(180);

// "pending", "online" or "offline".
std::string serverState(const std::optional<Time>& enrolledAt, const std::optional<Time>& lastSeenAt, Time now);

// Where a device-list row holds name, hostname, os, product, enrolled_at,
// last_seen_at, load1, cpu_count, mem_pct, disk_pct and uptime_s: found by
// name once, for every row of the list.
struct ServerColumns {
  explicit ServerColumns(const store::Row& r);
  std::size_t name, hostname, os, product, enrolledAt, lastSeenAt, load1, cpuCount, memPct, diskPct, uptime;
};

// Writes the device-list item of `row` with the tags `tags` and returns
// the state word.
std::string appendServerItem(text::ListWriter& w, const store::Row& row, const ServerColumns& c,
                             std::span<const std::string_view> tags, Time now);

// A UTC time as "2026-12-01 03:00:00".
std::string wallClockText(Time t);

// Splits a comma-joined column; an empty text gives an empty list.
json splitList(const std::string& s);

struct Created {
  std::string id, name, code;
};
// A fresh enrolment code; drawn before the database is opened.
std::string newEnrolCode();
// The row of a new server awaiting its agent, with the enrolment code
// `code` valid 24 hours; a customer's device carries its account. Gives the
// new id; database errors are thrown unchanged (store::DbError).
std::string insertServer(store::Db& db, const std::string& name, const std::string& code, Time now,
                         const std::optional<std::string>& accountId = std::nullopt);
// `fleet create`: the row with the enrolment code `code`, valid 24 hours.
Created createServer(store::Db& db, const std::string& name, const std::string& code, Time now, const Audit& audit);
void deleteServer(store::Db& db, const std::string& name, const Audit& audit);
// `fleet tag`: the pieces as given (repeats included).
std::vector<std::string> tagServer(store::Db& db, const std::string& name, const std::string& tags, const Scope& scope,
                                   const Audit& audit);
// The pieces of --tags, checked; throws before any database work.
std::vector<std::string> parseTags(const std::string& tags);
void setMaintenance(store::Db& db, const std::string& name, bool on, const Scope& scope, const Audit& audit);

struct Listed {
  std::vector<json> items;
  std::string text;
};
Listed listServers(store::Db& db, const std::string& tag, const Scope& scope, Time now);

}  // namespace fleet
