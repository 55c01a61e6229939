#include "rollup_check.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>

#include "rollup/rollup.hpp"
#include "schema/schema.hpp"

namespace testing_support {

std::string RollupDiff(store::Db& db) {
  using Key = std::pair<std::string, std::string>;  // server, hour start
  auto read = [&](const std::string& sql) {
    std::map<Key, std::string> out;
    for (const store::Row& r : db.Query(sql)) {
      auto hours = rollup::parseHours(r.Str(2));
      if (!hours) {
        out[{r.Str(0), r.Str(1)}] = "unreadable: " + r.Str(2);
        continue;
      }
      for (const rollup::Hour& h : *hours) {
        char hh[4];
        std::snprintf(hh, sizeof hh, "%02d", h.hour);
        out[{r.Str(0), r.Str(1) + " " + hh}] = rollup::formatHours({h});
      }
    }
    return out;
  };
  auto kept = read("SELECT server_id, day, hours FROM server_disk_days");
  // The recount groups by the Unix hour, not as the writers do.
  auto want = read("SELECT server_id, d, GROUP_CONCAT(CONCAT(h, ':', CAST(s AS CHAR), ':', n) ORDER BY h SEPARATOR ' ') "
                   "FROM (SELECT server_id, DATE(FROM_UNIXTIME(FLOOR(UNIX_TIMESTAMP(at) / 86400) * 86400)) AS d, "
                   "FLOOR(MOD(UNIX_TIMESTAMP(at), 86400) / 3600) AS h, SUM(disk_pct) AS s, COUNT(*) AS n "
                   "FROM server_metrics GROUP BY server_id, d, h) g GROUP BY server_id, d");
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
    if (f.Path.find("server_disk_days") != std::string_view::npos) {
      store::Db db = store::OpenForMigration();
      db.ExecScript(f.Content);
      return;
    }
  throw std::runtime_error("no migration adds the roll-up");
}

}  // namespace testing_support
