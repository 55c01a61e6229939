#include "rollup_check.hpp"

#include <map>
#include <stdexcept>
#include <tuple>

#include "schema/schema.hpp"

namespace testing_support {

std::string RollupDiff(store::Db& db) {
  using Key = std::pair<std::string, std::string>;
  auto read = [&](const std::string& sql) {
    std::map<Key, std::string> out;
    for (const store::Row& r : db.Query(sql)) out[{r.Str(0), r.Str(1)}] = r.Str(2) + " / " + r.Str(3);
    return out;
  };
  auto kept = read("SELECT server_id, hour_at, disk_sum, disk_points FROM server_metrics_hourly");
  auto want = read("SELECT server_id, FROM_UNIXTIME(FLOOR(UNIX_TIMESTAMP(at) / 3600) * 3600) AS h, "
                   "CAST(SUM(disk_pct) AS DOUBLE), COUNT(*) FROM server_metrics GROUP BY server_id, h");
  std::string diff;
  for (const auto& [k, v] : want) {
    auto it = kept.find(k);
    if (it == kept.end()) diff += k.first + " " + k.second + ": missing, want " + v + "\n";
    else if (it->second != v) diff += k.first + " " + k.second + ": " + it->second + ", want " + v + "\n";
  }
  for (const auto& [k, v] : kept)
    if (!want.count(k)) diff += k.first + " " + k.second + ": " + v + ", want nothing\n";
  return diff;
}

void RecountRollup() {
  for (const dbmigrate::File& f : schema::Files())
    if (f.Path.find("server_metrics_hourly") != std::string_view::npos) {
      store::Db db = store::OpenForMigration();
      db.ExecScript(f.Content);
      return;
    }
  throw std::runtime_error("no migration adds the roll-up");
}

}  // namespace testing_support
