// Alert evaluation: the servers' latest reports turned into alert episodes,
// with the administrators and the owning customer told of each change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/text/json.hpp"
#include "fleet/rules.hpp"
#include "store/store.hpp"

namespace fleet {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One enrolled server as evaluation reads it.
struct serverSnapshot {
  std::string id, name;
  std::optional<std::string> account_id;
  std::optional<Time> last_seen_at;
  std::optional<double> load1;
  std::optional<int64_t> cpu_count;
  std::optional<double> mem_pct, disk_pct;
  std::string failed_units;
  bool maintenance = false;
  std::optional<int64_t> cert_days_left, cert_port;
};

struct condition {
  std::string kind, severity, detail;
  bool active = false;
};

// Every enrolled server, in the order the table gives them. Throws AppError.
std::vector<serverSnapshot> readSnapshots(store::Db& db);

// The six conditions of one server in their order, or `offline` alone when
// it holds.
std::vector<condition> conditions(const ThresholdMap& thresholds, Time now,
                                  const serverSnapshot& s);

struct Evaluation {
  int opened = 0, resolved = 0;
  bool skipped = false;  // another run held the lock
};

// The name of the lock that keeps runs from overlapping.
inline constexpr const char* evaluateLock = "tavrion-alert-evaluate";

// One run of `alert evaluate` at the program time `now`. Throws AppError.
Evaluation evaluate(store::Db& db, Time now);

}  // namespace fleet
