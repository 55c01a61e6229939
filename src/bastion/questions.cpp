#include "bastion/questions.hpp"

#include "accounts/quota.hpp"
#include "bastion/policy.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace bastion {

namespace {

using patterns::Matches;

AppError unauthorized(std::string key, std::string msg) { return AppError("unauthorized", std::move(key), std::move(msg)); }
AppError invalidLogin() { return unauthorized("invalid_login", "invalid login"); }
AppError unknownKey() { return unauthorized("unknown_key", "no operator has this key"); }
AppError noSuchServer() { return unauthorized("out_of_scope", "no such server for you"); }

std::pair<std::string_view, std::string_view> splitFirst(std::string_view s) {
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return {s, {}};
  return {s.substr(0, dash), s.substr(dash + 1)};
}

std::string outOfScopeDetail(std::string_view server) { return std::string(server) + ": out_of_scope"; }

// The server, or `missing` when there is none; a failing database as such.
Target loadTarget(store::Db& db, std::string_view server, const AppError& missing) {
  try {
    return loadServer(db, server);
  } catch (const NotFoundError&) {
    throw missing;
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
}

}  // namespace

void checkLoginShape(std::string_view login) {
  auto [first, rest] = splitFirst(login);
  if (first.size() == login.size() || !Matches(patterns::bastionLoginRe(), first)) throw invalidLogin();
}

Resolution resolveLogin(store::Db& db, std::string_view login) {
  checkLoginShape(login);
  auto [first, rest] = splitFirst(login);
  bool account;
  try {
    account = db.QueryRow("SELECT COUNT(*) > 0 AS n FROM accounts WHERE username = BINARY ?", {first})->Bool("n");
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (account) {
    auto [op, device] = splitFirst(rest);
    if (op.size() == rest.size() || !Matches(patterns::bastionLoginRe(), op) || !Matches(fleet::DeviceNameRe(), device))
      throw invalidLogin();
    return {std::string(first) + "-" + std::string(op), std::string(first) + "." + std::string(device), "account"};
  }
  if (!Matches(fleet::NameRe(), rest)) throw invalidLogin();
  return {std::string(first), std::string(rest), "operator"};
}

KeyHolder lookupKey(store::Db& db, std::string_view fingerprint, std::string_view identity) {
  if (!isAccountIdentity(identity)) {
    std::optional<store::Row> key;
    Operator op;
    try {
      key = db.QueryRow(
          "SELECT k.id FROM operator_keys k JOIN users u ON u.id = k.user_id WHERE k.fingerprint = ? AND u.username = BINARY ?",
          {fingerprint, identity});
      if (!key) throw unknownKey();
      op = loadOperator(db, identity);
    } catch (const AppError&) {
      throw;
    } catch (const std::exception&) {
      throw unknownKey();
    }
    if (!op.Enabled) throw unknownKey();
    try {
      db.Exec("UPDATE operator_keys SET last_used_at = NOW() WHERE id = ?", {key->Str("id")});
    } catch (const std::exception&) {
      // The last use is a hint for the operator; the login goes on.
    }
    return {op.Username, op.Role, op.TOTPEnabled};
  }
  std::optional<store::Row> key;
  try {
    key = db.QueryRow(
        "SELECT k.id, o.username FROM account_operator_keys k JOIN account_operators o ON o.id = k.operator_id "
        "JOIN accounts a ON a.id = o.account_id "
        "WHERE k.fingerprint = ? AND o.username = BINARY ? AND o.state = 'enable' AND a.state = 'enable'",
        {fingerprint, identity});
  } catch (const std::exception&) {
    throw unknownKey();
  }
  if (!key) throw unknownKey();
  try {
    db.Exec("UPDATE account_operator_keys SET last_used_at = NOW() WHERE id = ?", {key->Str("id")});
  } catch (const std::exception&) {
  }
  return {key->Str("username"), "operator", true};
}

CodeOwner codeOwner(std::string_view identity) {
  if (!isAccountIdentity(identity)) return {"users", std::string(identity)};
  auto [account, op] = splitFirst(identity);
  if (account == op) return {"accounts", std::string(account)};
  return {"account_operators", std::string(identity)};
}

void accountPrincipalAllowed(store::Db& db, std::string_view identity, std::string_view server, const Audit& audit,
                             const std::string& recordingsDir) {
  std::optional<store::Row> row;
  try {
    row = db.QueryRow(
        "SELECT o.id, o.account_id, o.owner, "
        "o.state = 'enable' AND a.state = 'enable' AND a.role = 'manager' AS enabled, "
        "IF(o.owner = 1, a.totp IS NOT NULL, o.totp IS NOT NULL) AS totp_enabled "
        "FROM account_operators o JOIN accounts a ON a.id = o.account_id WHERE o.username = BINARY ?",
        {identity});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (!row) throw unauthorized("operator_disabled", "unknown operator");
  std::string operatorID = row->Str("id"), accountID = row->Str("account_id");
  bool owner = row->Bool("owner");

  bool assigned = false;
  try {
    if (owner) {
      assigned =
          db.QueryRow("SELECT COUNT(*) > 0 AS n FROM servers WHERE name = BINARY ? AND account_id = ?", {server, accountID})
              ->Bool("n");
    } else {
      assigned = db.QueryRow(
                       "SELECT COUNT(*) > 0 AS n FROM account_operator_servers x JOIN servers s ON s.id = x.server_id "
                       "WHERE x.operator_id = ? AND s.name = BINARY ? AND s.account_id = ?",
                       {operatorID, server, accountID})
                     ->Bool("n");
    }
  } catch (const std::exception&) {
    assigned = false;
  }
  if (!assigned) {
    audit(db, "bastion.denied", identity, outOfScopeDetail(server));
    throw unauthorized("out_of_scope", "out_of_scope");
  }
  Target target = loadTarget(db, server, unauthorized("out_of_scope", "out_of_scope"));
  if (accounts::overQuota(db, accountID, recordingsDir))
    throw unauthorized("disk_quota_exceeded", "the account has used all its disk");
  Operator op{std::string(identity), "operator", {}, row->Bool("enabled"), row->Bool("totp_enabled")};
  std::string reason = Authorize(op, target);
  if (!reason.empty()) throw unauthorized(reason, reason);
}

PanelAccess panelAccess(store::Db& db, std::string_view username, std::string_view server,
                        std::string_view deniedAction, const Audit& audit) {
  Operator op;
  try {
    op = loadOperator(db, username);
  } catch (const NotFoundError&) {
    throw unauthorized("operator_disabled", "unknown operator");
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  Target target = loadTarget(db, server, noSuchServer());
  // A customer's device is for administrators only among the staff.
  if (target.Name.find('.') != std::string::npos && op.Role != "admin") {
    audit(db, deniedAction, username, outOfScopeDetail(server));
    throw noSuchServer();
  }
  std::string reason = Authorize(op, target);
  return {std::move(target), std::move(reason)};
}

std::string authorize(store::Db& db, std::string_view identity, std::string_view server, const Audit& audit,
                      const std::string& recordingsDir) {
  if (isAccountIdentity(identity)) {
    accountPrincipalAllowed(db, identity, server, audit, recordingsDir);
    return std::string(server);
  }
  PanelAccess access = panelAccess(db, identity, server, "bastion.denied", audit);
  if (!access.reason.empty()) {
    if (access.reason == "out_of_scope") audit(db, "bastion.denied", identity, outOfScopeDetail(server));
    throw unauthorized(access.reason, access.reason);
  }
  return access.target.Name;
}

void checkVia(std::string_view via) {
  if (via != "ssh" && via != "web" && via != "sftp") throw ValidationError("invalid_via", "--via is ssh, web or sftp");
}

std::string sessionStart(store::Db& db, std::string_view identity, std::string_view server, std::string_view ip,
                         std::string_view via, const Audit& audit, const std::string& recordingsDir) {
  checkVia(via);
  if (isAccountIdentity(identity)) {
    std::optional<store::Row> row;
    try {
      row = db.QueryRow("SELECT account_id FROM account_operators WHERE username = BINARY ?", {identity});
    } catch (const std::exception&) {
      // Not found: the start goes on, as for an unknown operator.
    }
    if (row && accounts::overQuota(db, row->Str("account_id"), recordingsDir))
      throw unauthorized("disk_quota_exceeded", "the account has used all its disk");
  }
  std::string id;
  try {
    id = secret::NewUUID();
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  std::optional<std::string> accountID;
  try {
    if (auto row = db.QueryRow("SELECT account_id FROM servers WHERE name = BINARY ?", {server}))
      accountID = row->OptStr("account_id");
  } catch (const std::exception&) {
  }
  try {
    db.Exec(
        "INSERT INTO bastion_sessions (id, username, server_name, ip, via, account_id) VALUES (?, ?, ?, ?, ?, ?)",
        {id, identity, server, text::clip(ip, 45), via, accountID});
  } catch (const std::exception& e) {
    throw DbError("insert_failed", e);
  }
  audit(db, "bastion.session", identity,
        std::string(server) + " via " + std::string(via) + " from " + std::string(ip));
  return id;
}

void checkSessionID(std::string_view id) {
  if (!Matches(patterns::sessionIDRe(), id)) throw ValidationError("invalid_id", "not a session id");
}

void sessionEnd(store::Db& db, std::string_view id, int64_t bytes, std::string_view reason) {
  checkSessionID(id);
  try {
    // A session closed by `session prune` as abandoned ("daemon_restart")
    // was a guess; the daemon's own end, when it comes, is the truth.
    db.Exec(
        "UPDATE bastion_sessions SET ended_at = NOW(), bytes = ?, end_reason = ? "
        "WHERE id = ? AND (ended_at IS NULL OR end_reason = 'daemon_restart')",
        {bytes, text::clip(reason, 60), id});
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
}

std::string agentAuth(store::Db& db, std::string_view token) {
  auto invalid = [] { return unauthorized("invalid_token", "this server token does not exist or was revoked"); };
  if (token.empty()) throw invalid();
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT name FROM servers WHERE token_hash = ?", {secret::Hash(token)});
  } catch (const std::exception&) {
    throw invalid();
  }
  if (!row) throw invalid();
  return row->Str("name");
}

int64_t sweep(store::Db& db, const Audit& audit) {
  uint64_t closed;
  try {
    closed = db.Exec(
        "UPDATE bastion_sessions SET ended_at = NOW(), end_reason = 'daemon_restarted' WHERE ended_at IS NULL");
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
  if (closed > 0) audit(db, "bastion.sweep", "sessions", std::to_string(closed) + " left open by a previous run");
  return static_cast<int64_t>(closed);
}

}  // namespace bastion
