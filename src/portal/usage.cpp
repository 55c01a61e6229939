#include "portal/usage.hpp"

#include "accounts/quota.hpp"
#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"

namespace portal {

text::json usage(const Connect& connect, std::string_view token, const std::string& recordingsDir) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  accounts::Usage u;
  try {
    u = accounts::measureAccount(db, s.accountId, recordingsDir);
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  int64_t retention = 0;
  try {
    if (auto row = db.QueryRow("SELECT retention_days FROM accounts WHERE id = ?", {s.accountId}))
      retention = row->Int(0);
  } catch (const std::exception&) {
  }
  return text::json{{"metrics_bytes", u.metricsBytes},
                    {"alerts_bytes", u.alertsBytes},
                    {"recordings_bytes", u.recordingsBytes},
                    {"used_bytes", u.total()},
                    {"quota_bytes", accounts::accountQuotaBytes(db, s.accountId)},
                    {"retention_days", retention}};
}

void checkRetention(int64_t days) {
  if (days < minRetentionDays || days > maxRetentionDays)
    throw ValidationError("invalid_retention", "--days is between 1 and 90");
}

void retentionSet(const Connect& connect, const auth::Caller& caller, std::string_view token, int64_t days) {
  checkRetention(days);
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  requireManager(db, caller, s, "retentionSet");
  try {
    db.Exec("UPDATE accounts SET retention_days = ? WHERE id = ?", {days, s.accountId});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  audit::record(db, caller, "portal.retentionSet", s.username, "");
}

}  // namespace portal
