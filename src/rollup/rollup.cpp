#include "rollup/rollup.hpp"

#include <chrono>
#include <optional>

namespace rollup {

void addPoint(store::Db& db, std::string_view serverID, Time at) {
  // Read back from the stored row: the sum adds the value as the column
  // holds it, so an hour's sum over its count is the average of its points.
  db.Exec("INSERT INTO server_metrics_hourly (server_id, hour_at, disk_sum, disk_points) "
          "SELECT server_id, ?, disk_pct, 1 FROM server_metrics WHERE server_id = ? AND at = ? "
          "ON DUPLICATE KEY UPDATE disk_sum = disk_sum + VALUES(disk_sum), disk_points = disk_points + 1",
          {Time(std::chrono::floor<std::chrono::hours>(at)), serverID, at});
}

void trimStart(store::Db& db, const std::vector<std::string>& serverIDs) {
  for (const std::string& id : serverIDs) {
    std::optional<Time> first = db.QueryRow("SELECT MIN(at) FROM server_metrics WHERE server_id = ?", {id})->OptTime(0);
    if (!first) {
      db.Exec("DELETE FROM server_metrics_hourly WHERE server_id = ?", {id});
      continue;
    }
    const Time hour = std::chrono::floor<std::chrono::hours>(*first);
    db.Exec("DELETE FROM server_metrics_hourly WHERE server_id = ? AND hour_at < ?", {id, hour});
    db.Exec("INSERT INTO server_metrics_hourly (server_id, hour_at, disk_sum, disk_points) "
            "SELECT server_id, ?, SUM(disk_pct), COUNT(*) FROM server_metrics "
            "WHERE server_id = ? AND at >= ? AND at < ? GROUP BY server_id "
            "ON DUPLICATE KEY UPDATE disk_sum = VALUES(disk_sum), disk_points = VALUES(disk_points)",
            {hour, id, hour, Time(hour + std::chrono::hours(1))});
  }
}

}  // namespace rollup
