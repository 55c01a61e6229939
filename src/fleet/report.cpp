#include "fleet/report.hpp"

#include "core/apperror/app_error.hpp"
#include "notify/fanout.hpp"

namespace fleet {

FleetCounts countFleet(store::Db& db, Time now) {
  FleetCounts c;
  try {
    for (const store::Row& r : db.Query("SELECT enrolled_at, last_seen_at FROM servers")) {
      std::string state = serverState(r.OptTime("enrolled_at"), r.OptTime("last_seen_at"), now);
      ++(state == "pending" ? c.pending : state == "online" ? c.online : c.offline);
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  try {
    c.alerts = static_cast<int>(db.QueryRow("SELECT COUNT(*) AS n FROM alerts WHERE resolved_at IS NULL")->Int("n"));
  } catch (const std::exception&) {
    c.alerts = 0;  // the summary still goes out, without the alerts
  }
  return c;
}

json sendFleetReport(store::Db& db, Time now, const std::string& localDate) {
  FleetCounts c = countFleet(db, now);
  const std::string key = "fleet-report:" + localDate;
  json params{{"online", c.online}, {"offline", c.offline}, {"pending", c.pending}, {"alerts", c.alerts}};
  const char* severity = c.alerts > 0 || c.offline > 0 ? "warning" : "info";
  try {
    notify::FireAdmins(db, "fleet_report", severity, params, "/servers", std::chrono::hours(20), key);
  } catch (const std::exception& e) {
    throw AppError("db_error", "notify_failed", e.what());
  }
  params["key"] = key;
  return params;
}

}  // namespace fleet
