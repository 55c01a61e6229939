// The hourly roll-up of the metric points, one row per server and day
// (`server_disk_days`): for each hour of the day that has points, the sum
// and the number of their disk-use values. It holds exactly what the points
// hold: every insert of a point and every deletion of points goes through
// here in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace rollup {

using store::Time;

struct Hour {
  int hour = 0;  // 0 to 23, UTC
  double sum = 0;
  int64_t points = 0;
};

// The `hours` text of a day: "hour:sum:count" for each hour with points, in
// hour order, separated by blanks; the sum in its shortest exact form.
std::string formatHours(const std::vector<Hour>& hours);
// Nothing when the text is not of that form.
std::optional<std::vector<Hour>> parseHours(std::string_view text);

// A double the database wrote as text (CAST(... AS CHAR), its shortest exact
// form), read back to the same value; throws store::DbError otherwise.
double exactDouble(const std::string& text);

// Counts the stored point (server, at) into its hour. Call it only when the
// insert added the point, never for a point that was already there.
void addPoint(store::Db& db, std::string_view serverID, Time at);

// The oldest points of one server, those before `before`.
struct Prefix {
  std::string serverID;
  Time before;
};

// What one transaction of `trimPoints` takes on at most. A report of a
// server in the batch waits for the batch, so it is kept to a fraction of a
// second however large the fleet or a server's history.
struct Batch {
  std::size_t servers = 50;
  int64_t points = 5000;
};

// Deletes the points of each prefix, with the roll-up of each server
// trimmed alike: a batch of servers (or part of one server's points) at a
// time, each batch its own transaction, run again after a deadlock; its
// points and the servers' first days left stay locked to its end, so a
// report of the same day waits for it rather than be counted over. Between
// batches the roll-up equals a recount. The prefixes come in the order of
// their servers' ids, as the database orders them (a batch deletes in that
// order). Answers the points deleted; a failure is thrown with the batches
// before it kept.
int64_t trimPoints(store::Db& db, const std::vector<Prefix>& prefixes, const Batch& batch = {});

}  // namespace rollup
