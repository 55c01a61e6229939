#include "portal/terminal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "audit/journal.hpp"
#include "auth/totp_check.hpp"
#include "bastion/questions.hpp"
#include "bastion/tokens.hpp"
#include "core/apperror/app_error.hpp"
#include "portal/failures.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"
#include "portal/devices.hpp"
#include "portal/owned_operator.hpp"
#include "portal/self_service.hpp"

namespace portal {

namespace {

std::string recordingPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".cast"; }

// The sessions of the account's own logins ("<account>-..."): staff who
// opened one on a device carry the account id too, under a name without "-".
constexpr std::string_view accountLogins = "account_id = ? AND LOCATE(?, username) = 1";

}  // namespace

void checkTerminalInput(std::string_view kind, std::string_view device, std::string_view code) {
  bastion::checkTokenKind(kind);
  if (!patterns::Matches(fleet::DeviceNameRe(), device))
    throw ValidationError("invalid_device_name", "invalid device name");
  bastion::checkTokenCode(code);
}

Issued terminalToken(const Connect& connect, const auth::Caller& caller, std::string_view token,
                     std::string_view kind, std::string_view device, std::string_view code,
                     const std::string& recordingsDir, totp::Clock::time_point now) {
  checkTerminalInput(kind, device, code);
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  requireManager(db, caller, s, "terminalToken");
  bool totpOn = false;
  try {
    if (auto row = db.QueryRow("SELECT totp IS NOT NULL FROM accounts WHERE id = ?", {s.accountId}))
      totpOn = row->Bool(0);
  } catch (const std::exception&) {
  }
  if (!totpOn) throw AppError("unauthorized", "totp_required", "turn on the second factor first");
  try {
    auth::checkTOTPFor(db, "accounts", s.username, code, now);
  } catch (const std::exception&) {
    audit::record(db, caller, "portal.terminal.denied", s.username, "second factor");
    throw;
  }
  ownedOperator(db, s.accountId, s.username, s.username);
  Issued out{"", deviceServerName(s.username, device)};
  bastion::Audit journal = [&](store::Db& d, std::string_view action, std::string_view target,
                               std::string_view detail) { audit::record(d, caller, action, target, detail); };
  try {
    bastion::accountPrincipalAllowed(db, ownerLogin(s.username), out.server, journal, recordingsDir);
  } catch (const AppError& e) {
    if (e.Code == "unauthorized") audit::record(db, caller, "portal.terminal.denied", s.username, device);
    throw;
  }
  out.token = bastion::issueToken(db, ownerLogin(s.username), out.server, kind);
  audit::record(db, caller, "portal.terminal." + std::string(kind), s.username, out.server);
  return out;
}

std::vector<text::json> recordings(const Connect& connect, std::string_view token, const std::string& recordingsDir) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  std::vector<text::json> items;
  try {
    for (const store::Row& r : db.Query(
             "SELECT id, username, server_name, via, started_at, ended_at, end_reason FROM bastion_sessions WHERE " +
                 std::string(accountLogins) + " ORDER BY started_at DESC, id LIMIT ?",
             {s.accountId, s.username + "-", recordingsShown})) {
      std::string id = r.Str(0), server = r.Str(2);
      int64_t size = -1;
      struct stat st;
      // The id names a file: only the session-id form is looked at, and a
      // link is not followed.
      if (patterns::Matches(patterns::sessionIDRe(), id) && ::lstat(recordingPath(recordingsDir, id).c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        size = st.st_size;
      std::size_t dot = server.rfind('.');
      items.push_back(text::json{{"id", id},
                                 {"operator", r.Str(1)},
                                 {"device", dot == std::string::npos ? server : server.substr(dot + 1)},
                                 {"via", r.Str(3)},
                                 {"started_at", timeOrNull(r.OptTime(4))},
                                 {"ended_at", timeOrNull(r.OptTime(5))},
                                 {"end_reason", r.Str(6)},
                                 {"size", size}});
    }
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

void recordingDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view id,
                     const std::string& recordingsDir) {
  if (!patterns::Matches(patterns::sessionIDRe(), id)) throw ValidationError("invalid_session", "invalid session id");
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  requireManager(db, caller, s, "recordingDelete");
  bool finished = false;
  try {
    finished = db.QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE id = ? AND ended_at IS NOT NULL AND " +
                               std::string(accountLogins),
                           {id, s.accountId, s.username + "-"})
                   ->Bool(0);
  } catch (const std::exception&) {
  }
  if (!finished) throw NotFound("recording_not_found", "no such finished session");
  std::string path = recordingPath(recordingsDir, std::string(id));
  // The row goes whatever became of the file: one already gone is what was
  // asked, and anything else in its place is no recording (the use counts
  // regular files only), so a row kept for it would only stay listed.
  (void)::unlink(path.c_str());
  try {
    db.Exec("DELETE FROM bastion_sessions WHERE id = ?", {id});
  } catch (const std::exception&) {
  }
  audit::record(db, caller, "portal.recordingDelete", s.username, id);
}

}  // namespace portal
