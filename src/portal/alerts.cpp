#include "portal/alerts.hpp"

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"
#include "fleet/alertcmds.hpp"
#include "portal/checks.hpp"
#include "portal/failures.hpp"

namespace portal {

std::vector<text::json> accountAlerts(store::Db& db, std::string_view accountId) {
  std::vector<text::json> items;
  try {
    auto rows = db.Query(
        "SELECT s.name, a.kind, a.severity, a.detail, a.opened_at, a.resolved_at"
        " FROM alerts a JOIN servers s ON s.id = a.server_id WHERE s.account_id = ?"
        " ORDER BY a.resolved_at IS NOT NULL, a.opened_at DESC, a.id LIMIT ?",
        {accountId, accountAlertLimit});
    for (const store::Row& r : rows) {
      std::string name = r.Str(0);
      items.push_back(text::json{{"device", name.substr(name.rfind('.') + 1)},
                                 {"kind", r.Str(1)},
                                 {"severity", r.Str(2)},
                                 {"detail", r.Str(3)},
                                 {"opened_at", timeOrNull(r.OptTime(4))},
                                 {"resolved_at", timeOrNull(r.OptTime(5))}});
    }
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

SettingSaved alertSettingSet(const Connect& connect, const auth::Caller& caller, std::string_view token,
                             std::string_view name, std::string_view value) {
  const fleet::Setting& setting = fleet::settingNamed(name);
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "alertSettingSet");
  if (value.empty()) {
    try {
      db.Exec("DELETE FROM account_alert_settings WHERE account_id = ? AND name = ?", {s.accountId, name});
    } catch (const std::exception& e) {
      throw dbFailure("update_failed", e);
    }
    audit::record(db, caller, "portal.alertSettingSet", s.username, std::string(name) + "=default");
    return {text::json{{"name", name}, {"value", setting.Default}}, "restored"};
  }
  double v = fleet::checkedValue(setting, value);
  try {
    db.Exec("INSERT INTO account_alert_settings (account_id, name, value) VALUES (?, ?, ?)"
            " ON DUPLICATE KEY UPDATE value = VALUES(value)",
            {s.accountId, name, v});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  audit::record(db, caller, "portal.alertSettingSet", s.username, std::string(name) + "=" + text::FormatG(v));
  return {text::json{{"name", name}, {"value", v}}, "saved"};
}

}  // namespace portal
