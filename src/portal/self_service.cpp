#include "portal/self_service.hpp"

#include "audit/journal.hpp"
#include "auth/password.hpp"
#include "core/apperror/app_error.hpp"
#include "portal/failures.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace portal {

namespace {

// Who asked, as the action rows keep it.
std::string requester(const Session& s) { return text::clip("account:" + s.username, 80); }

// Requests count for the account only on servers it holds now: a request
// of a deleted account of the same name is not its own.
constexpr std::string_view ownRequests =
    " FROM server_actions a JOIN servers s ON s.id = a.server_id"
    " JOIN account_servers x ON x.server_id = a.server_id AND x.account_id = ?"
    " WHERE a.requested_by = ?";

}  // namespace

text::json profile(const Connect& connect, std::string_view token) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  std::optional<store::Row> row;
  try {
    row = db.QueryRow(
        "SELECT a.email, a.role, a.totp IS NOT NULL, COALESCE(p.name, ''), COALESCE(p.max_servers, 0),"
        " COALESCE(p.disk_mb, 0), COALESCE(p.max_operators, 0),"
        " (SELECT COUNT(*) FROM account_servers x WHERE x.account_id = a.id)"
        " FROM accounts a LEFT JOIN packages p ON p.id = a.package_id WHERE a.id = ?",
        {s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  if (!row) throw AppError("db_error", "query_failed", "the account is gone");
  return text::json{{"username", s.username},        {"email", row->Str(0)},        {"role", row->Str(1)},
                    {"totp_enabled", row->Bool(2)},  {"package", row->Str(3)},      {"max_servers", row->Int(4)},
                    {"disk_mb", row->Int(5)},        {"max_operators", row->Int(6)}, {"servers", row->Int(7)}};
}

void checkRestartUnit(std::string_view unit) {
  if (!fleet::ValidAction("restart_service", unit))
    throw ValidationError("invalid_action", "a unit like nginx.service is required");
}

void restart(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view server,
             std::string_view unit, const Locked& locked, const std::function<void(const Queued&)>& answer) {
  checkRestartUnit(unit);
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  locked(s.accountId, [&] {
    requireManager(db, caller, s, "restart", std::string(server) + ": role");
    std::optional<store::Row> target;
    try {
      target = db.QueryRow(
          "SELECT s.id, s.capabilities FROM servers s JOIN account_servers x ON x.server_id = s.id"
          " WHERE x.account_id = ? AND BINARY s.name = ? AND s.enrolled_at IS NOT NULL",
          {s.accountId, server});
    } catch (const std::exception& e) {
      throw dbFailure("query_failed", e);
    }
    if (!target) throw NotFound("server_not_found", "no such server");
    if (("," + target->Str(1) + ",").find(",restart_service,") == std::string::npos)
      throw AppError("conflict", "not_accepted", "the owner of this server does not accept restarts");
    int64_t open;
    try {
      open = db.QueryRow("SELECT COUNT(*)" + std::string(ownRequests) + " AND a.state IN ('pending', 'sent')",
                         {s.accountId, requester(s)})
                 ->Int(0);
    } catch (const std::exception& e) {
      // The cap is only as good as its count: without one, nothing is queued.
      throw dbFailure("query_failed", e);
    }
    if (open >= maxOpenRestarts)
      throw AppError("rate_limited", "too_many_requests", "wait for your previous requests to finish");
    Queued q{secret::NewUUID(), std::string(server), std::string(unit)};
    try {
      db.Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by) VALUES (?, ?, ?, ?, ?)",
              {q.id, target->Str(0), "restart_service", q.unit, requester(s)});
    } catch (const std::exception& e) {
      throw dbFailure("insert_failed", e);
    }
    audit::record(db, caller, "portal.restart", server, unit);
    answer(q);
  });
}

std::vector<text::json> actions(const Connect& connect, std::string_view token) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  std::vector<text::json> items;
  try {
    for (const store::Row& r :
         db.Query("SELECT s.name, a.param, a.state, a.result, a.created_at" + std::string(ownRequests) +
                      " ORDER BY a.created_at DESC LIMIT ?",
                  {s.accountId, requester(s), actionsShown}))
      items.push_back(text::json{{"server", r.Str(0)},
                                 {"unit", r.Str(1)},
                                 {"state", r.Str(2)},
                                 {"result", r.Str(3)},
                                 {"created_at", timeOrNull(r.OptTime(4))}});
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

std::string passwordRegenerate(const Connect& connect, const auth::Caller& caller, std::string_view token,
                               std::string_view current) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  bool matches = false;
  std::string checked;
  try {
    if (auto row = db.QueryRow("SELECT password FROM accounts WHERE id = ?", {s.accountId})) {
      checked = row->Str(0);
      matches = !current.empty() && auth::passwordMatches(checked, current);
    }
  } catch (const std::exception& e) {
    // A password that cannot be read is not a wrong one.
    throw dbFailure("query_failed", e);
  }
  auto refuse = [&] {
    audit::record(db, caller, "portal.passwordRegenerate.failure", s.username, "current password");
    return AppError("unauthorized", "invalid_password", "the current password is wrong");
  };
  if (!matches) throw refuse();
  std::string password, hash;
  try {
    password = secret::GeneratePassword();
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  try {
    hash = auth::hashPassword(password);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "hash_failed", e.what());
  }
  bool stale = false;
  try {
    // The new password and the end of the other sessions stand or fall
    // together: a session opened with the old password never outlives it.
    store::InTransaction(db, [&] {
      // Only over the hash the current password matched: a password the
      // administrators set meanwhile (which ended the sessions opened with
      // the old one) stands, and the account that went away gets none.
      stale = db.Exec("UPDATE accounts SET password = ? WHERE id = ? AND BINARY password = ?",
                      {hash, s.accountId, checked}) != 1;
      if (!stale)
        db.Exec("DELETE FROM portal_sessions WHERE account_id = ? AND token_hash <> ?",
                {s.accountId, secret::Hash(token)});
    });
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  if (stale) throw refuse();
  audit::record(db, caller, "portal.passwordRegenerate", s.username, "");
  return password;
}

std::vector<text::json> ownerKeys(const Connect& connect, std::string_view token) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  std::vector<text::json> items;
  std::string login = ownerLogin(s.username);
  try {
    for (const store::Row& r : db.Query(
             "SELECT k.id, k.name, k.fingerprint, k.last_used_at FROM account_operator_keys k"
             " JOIN account_operators o ON o.id = k.operator_id WHERE o.account_id = ? AND o.owner = 1"
             " ORDER BY k.created_at, k.id",
             {s.accountId}))
      items.push_back(text::json{{"id", r.Str(0)},
                                 {"name", r.Str(1)},
                                 {"fingerprint", r.Str(2)},
                                 {"last_used_at", timeOrNull(r.OptTime(3))},
                                 {"login", login}});
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

}  // namespace portal
