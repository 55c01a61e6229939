#include "bastion/tokens.hpp"

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"

namespace bastion {

namespace {

AppError invalidToken() { return AppError("unauthorized", "invalid_token", "this token is unknown, used or expired"); }
std::string newToken() {
  try {
    return secret::GenerateAlphanumeric(48);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
}

// Every issue clears the rows expired more than an hour ago, spent or not.
void cleanOld(store::Db& db) {
  try {
    db.Exec("DELETE FROM terminal_tokens WHERE expires_at < NOW() - INTERVAL 1 HOUR");
  } catch (const std::exception&) {
  }
}

void insertToken(store::Db& db, const std::string& token, std::string_view username, std::string_view server,
                 std::string_view kind, std::optional<std::string> session) {
  try {
    db.Exec(
        "INSERT INTO terminal_tokens (token_hash, username, server_name, kind, session_id, expires_at) "
        "VALUES (?, ?, ?, ?, ?, NOW() + INTERVAL ? SECOND)",
        {secret::Hash(token), username, server, kind, session, tokenSeconds});
  } catch (const std::exception& e) {
    throw DbError("insert_failed", e);
  }
}

}  // namespace

void checkTokenKind(std::string_view kind) {
  if (kind != "terminal" && kind != "files") throw ValidationError("invalid_kind", "--kind is terminal or files");
}

void checkTokenCode(std::string_view code) {
  if (!patterns::Matches(patterns::totpCodeRe(), code))
    throw ValidationError("invalid_code", "the code must be 6 digits");
}

std::string issueTerminalToken(store::Db& db, std::string_view kind, std::string_view username,
                               std::string_view server, std::string_view code, const CodeCheck& check,
                               const Audit& audit) {
  checkTokenKind(kind);
  checkTokenCode(code);
  try {
    check(db, "users", username, code);
  } catch (const AppError&) {
    audit(db, "terminal.denied", username, "second factor");
    throw;
  }
  PanelAccess access = panelAccess(db, username, server, "terminal.denied", audit);
  if (!access.reason.empty()) {
    audit(db, "terminal.denied", username, std::string(server) + ": " + access.reason);
    throw AppError("unauthorized", access.reason, access.reason);
  }
  std::string token = issueToken(db, username, server, kind);
  audit(db, kind == "files" ? "terminal.files" : "terminal.token", username, server);
  return token;
}

std::string issueToken(store::Db& db, std::string_view username, std::string_view server, std::string_view kind) {
  std::string token = newToken();
  cleanOld(db);
  insertToken(db, token, username, server, kind, std::nullopt);
  return token;
}

ObserveToken issueObserveToken(store::Db& db, std::string_view username, std::string_view session,
                               std::string_view code, const CodeCheck& check, const Audit& audit) {
  checkTokenCode(code);
  checkObservedSession(session);
  try {
    check(db, "users", username, code);
  } catch (const AppError&) {
    audit(db, "session.observe.denied", username, "second factor");
    throw;
  }
  bool admin = false;
  try {
    Operator op = loadOperator(db, username);
    admin = op.Enabled && op.Role == "admin";
  } catch (const std::exception&) {
  }
  if (!admin) {
    audit(db, "session.observe.denied", username, std::string(session) + ": not an administrator");
    throw AppError("forbidden", "role_forbidden", "only an administrator may watch a session");
  }
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT server_name, via, ended_at IS NOT NULL AS ended FROM bastion_sessions WHERE id = ?",
                      {session});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (!row || row->Bool("ended") || row->Str("via") == "sftp")
    throw NotFound("session_not_live", "this session is not running");
  ObserveToken out{newToken(), row->Str("server_name")};
  cleanOld(db);
  insertToken(db, out.token, username, out.server, "observe", std::string(session));
  audit(db, "session.observe", username, std::string(session) + " on " + out.server);
  return out;
}

void checkObservedSession(std::string_view id) {
  if (!patterns::Matches(patterns::sessionIDRe(), id)) throw ValidationError("invalid_session", "invalid session id");
}

void checkSpendKind(std::string_view kind) {
  if (kind != "terminal" && kind != "files") throw invalidToken();
}

namespace {

// One update spends the token, guarded by its kind, its being unspent and
// its expiry (and `extra`); then the row tells whom it was for. `second` is
// a column of the code's choosing.
Spent spend(store::Db& db, std::string_view token, std::string_view kind, std::string_view extra,
            std::string_view second) {
  if (token.empty()) throw invalidToken();
  std::string hash = secret::Hash(token);
  uint64_t changed;
  try {
    changed = db.Exec(
        "UPDATE terminal_tokens SET used_at = NOW() "
        "WHERE token_hash = ? AND kind = ? AND used_at IS NULL AND expires_at > NOW()" + std::string(extra),
        {hash, kind});
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
  if (changed == 0) throw invalidToken();
  std::optional<store::Row> row;
  try {
    row = db.QueryRow(
        "SELECT username, " + std::string(second) + " AS second FROM terminal_tokens WHERE token_hash = ?", {hash});
  } catch (const std::exception&) {
  }
  if (!row) throw invalidToken();
  return {row->Str("username"), row->Str("second")};
}

}  // namespace

Spent consumeWebToken(store::Db& db, std::string_view token, std::string_view kind) {
  checkSpendKind(kind);
  return spend(db, token, kind, "", "server_name");
}

Spent consumeObserveToken(store::Db& db, std::string_view token) {
  // The holder must still be an enabled administrator at the moment of the
  // spend.
  return spend(db, token, "observe",
               " AND username IN (SELECT username FROM users WHERE role = 'admin' AND state = 'enable')",
               "session_id");
}

}  // namespace bastion
