#include "portal/checks.hpp"

#include "audit/journal.hpp"
#include "auth/totp_check.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"

namespace portal {

Session portalManager(store::Db& db, const auth::Caller& caller, std::string_view token, std::string_view command) {
  Session s = portalSession(db, token);
  requireManager(db, caller, s, command);
  return s;
}

void portalPresence(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view code,
                    totp::Clock::time_point now) {
  if (!patterns::Matches(patterns::totpCodeRe(), code))
    throw ValidationError("invalid_code", "the code must be 6 digits");
  bool on = false;
  try {
    auto row = db.QueryRow("SELECT totp IS NOT NULL AND totp <> '' FROM accounts WHERE id = ?", {s.accountId});
    on = row && row->Bool(0);
  } catch (const std::exception&) {
  }
  if (!on) throw AppError("unauthorized", "totp_required", "turn on the second factor first");
  try {
    auth::checkTOTPFor(db, "accounts", s.username, code, now);
  } catch (const std::exception&) {
    audit::record(db, caller, "portal.presence.denied", s.username, "second factor");
    throw;
  }
}

}  // namespace portal
