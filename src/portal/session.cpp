#include "portal/session.hpp"

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"

namespace portal {

store::Db portalOpen(const Connect& connect) {
  try {
    return connect();
  } catch (const std::exception& e) {
    throw AppError("db_error", "connection_failed", e.what());
  }
}

void refuseSession() { throw AppError("unauthorized", "invalid_session", "the session is unknown or expired"); }

Session portalSessionAny(store::Db& db, std::string_view token) {
  if (token.empty()) refuseSession();
  std::string hash = secret::Hash(token);
  std::optional<store::Row> row;
  try {
    // The ages are the database's: its clock wrote both times.
    row = db.QueryRow(
        "SELECT a.id, a.username, a.state = 'enable', s.verified,"
        " TIMESTAMPDIFF(SECOND, s.last_used_at, NOW()), TIMESTAMPDIFF(SECOND, s.created_at, NOW())"
        " FROM portal_sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?",
        {hash});
  } catch (const std::exception&) {
    refuseSession();
  }
  if (!row) refuseSession();
  Session s;
  bool enabled, expired;
  try {
    s = {row->Str(0), row->Str(1), row->Bool(3)};
    enabled = row->Bool(2);
    int64_t idle = row->Int(4), age = row->Int(5);
    expired = idle > idleLimit || age > ageLimit || (!s.verified && age > pendingLimit);
  } catch (const std::exception&) {
    refuseSession();
  }
  if (!enabled || expired) {
    try {
      db.Exec("DELETE FROM portal_sessions WHERE token_hash = ?", {hash});
    } catch (const std::exception&) {
    }
    refuseSession();
  }
  try {
    db.Exec("UPDATE portal_sessions SET last_used_at = NOW() WHERE token_hash = ?", {hash});
  } catch (const std::exception&) {
  }
  return s;
}

Session portalSession(store::Db& db, std::string_view token) {
  Session s = portalSessionAny(db, token);
  if (!s.verified) refuseSession();
  return s;
}

void requireManager(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view command,
                    std::string_view detail) {
  std::string role;
  try {
    if (auto row = db.QueryRow("SELECT role FROM accounts WHERE id = ?", {s.accountId})) role = row->Str(0);
  } catch (const std::exception&) {
  }
  if (role != "manager") refuseRole(db, caller, s, command, detail);
}

void refuseRole(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view command,
                std::string_view detail) {
  audit::record(db, caller, "portal." + std::string(command) + ".denied", s.username, detail);
  throw AppError("forbidden", "role_forbidden", "this account may only look");
}

AccountLock::AccountLock(store::Db conn, std::string name)
    : conn_(std::make_unique<store::Db>(std::move(conn))), name_(std::move(name)) {}

AccountLock::AccountLock(AccountLock&& o) noexcept : conn_(std::move(o.conn_)), name_(std::move(o.name_)) {}

AccountLock::~AccountLock() { release(); }

void AccountLock::release() {
  if (!conn_) return;
  try {
    conn_->QueryRow("SELECT RELEASE_LOCK(?)", {name_});
  } catch (const std::exception&) {
  }
  conn_.reset();
}

AccountLock lockAccount(const Connect& connect, std::string_view accountId, int waitSeconds) {
  // A named lock belongs to the connection that took it: this one is kept
  // apart from the command's, so that its work never touches the lock.
  store::Db conn = portalOpen(connect);
  std::string name = "tavrion-acct-" + std::string(accountId);
  bool held = false;
  try {
    auto row = conn.QueryRow("SELECT GET_LOCK(?, ?)", {name, waitSeconds});
    // NULL (an error on the server) and 0 (the time ran out) are both busy.
    held = row && !row->IsNull(0) && row->Int(0) == 1;
  } catch (const std::exception&) {
  }
  if (!held) throw AppError("unavailable", "busy", "the account is busy, try again");
  return AccountLock(std::move(conn), std::move(name));
}

void logout(store::Db& db, std::string_view token) {
  try {
    db.Exec("DELETE FROM portal_sessions WHERE token_hash = ?", {secret::Hash(token)});
  } catch (const std::exception&) {
  }
}

}  // namespace portal
