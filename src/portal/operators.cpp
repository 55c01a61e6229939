#include "portal/operators.hpp"

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"
#include "portal/checks.hpp"
#include "portal/failures.hpp"
#include "portal/insert.hpp"
#include "portal/login.hpp"
#include "portal/owned_operator.hpp"

namespace portal {

namespace {

// The package's operator limit; 0 (none) when the account has no package.
// A limit that cannot be read is no proof that there is none.
int64_t operatorLimit(store::Db& db, std::string_view accountId) {
  try {
    if (auto row = db.QueryRow(
            "SELECT p.max_operators FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = ?",
            {accountId}))
      return row->Int(0);
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return 0;
}

}  // namespace

std::string operatorLogin(std::string_view account, std::string_view name) {
  return std::string(account) + "-" + std::string(name);
}

text::json secretItem(const OperatorSecret& s) {
  return text::json{{"name", s.name}, {"login", s.login}, {"secret", s.secret}, {"otpauth_url", s.otpauthURL}};
}

OperatorSecret newOperatorSecret(std::string_view account, std::string_view name) {
  std::string login = operatorLogin(account, name);
  NewSecret made = newSecret(login);
  return {std::string(name), login, made.secret, made.otpauthURL};
}

void operatorCreate(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                    std::string_view name, std::string_view code,
                    const std::function<void(const OperatorSecret&)>& answer, totp::Clock::time_point now) {
  if (!patterns::Matches(patterns::accountOperatorNameRe(), name))
    throw ValidationError("invalid_operator_name", "--operator must be 2-32 lowercase letters or digits");
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorCreate");
  portalPresence(db, caller, s, code, now);
  addOperator(db, locked, caller, s, name, answer);
}

void addOperator(store::Db& db, const Locked& locked, const auth::Caller& caller, const Session& s,
                 std::string_view name, const std::function<void(const OperatorSecret&)>& answer) {
  locked(s.accountId, [&] {
    int64_t limit = operatorLimit(db, s.accountId);
    if (name == s.username)
      throw ValidationError("reserved_name", "this name is your own: you already connect as yourself");
    if (limit > 0) {
      int64_t held;
      try {
        held = db.QueryRow("SELECT COUNT(*) FROM account_operators WHERE account_id = ? AND owner = 0",
                           {s.accountId})->Int(0);
      } catch (const std::exception& e) {
        throw dbFailure("query_failed", e);
      }
      if (held >= limit)
        throw AppError("permission_denied", "operator_limit_reached",
                       "your package allows " + std::to_string(limit) + " operator(s)");
    }
    OperatorSecret out = newOperatorSecret(s.username, name);
    insertOrConflict(db,
                     "INSERT INTO account_operators (id, account_id, name, username, totp) VALUES (?, ?, ?, ?, ?)",
                     {secret::NewUUID(), s.accountId, name, out.login, out.secret}, "operator_already_exists",
                     "you already have an operator with this name");
    audit::record(db, caller, "portal.operatorCreate", out.login, "");
    answer(out);
  });
}

std::vector<text::json> operatorList(store::Db& db, const Session& s) {
  std::vector<text::json> items;
  try {
    auto ops = db.Query(
        "SELECT o.id, o.name, o.state,"
        " COALESCE((SELECT GROUP_CONCAT(SUBSTRING_INDEX(v.name, '.', -1) ORDER BY v.name SEPARATOR ',')"
        " FROM account_operator_servers x JOIN servers v ON v.id = x.server_id WHERE x.operator_id = o.id), '')"
        " FROM account_operators o WHERE o.account_id = ? AND o.owner = 0 ORDER BY o.name",
        {s.accountId});
    for (const store::Row& o : ops) {
      text::json keys = text::json::array();
      for (const store::Row& k : db.Query("SELECT id, name, fingerprint, last_used_at FROM account_operator_keys"
                                          " WHERE operator_id = ? ORDER BY created_at, name",
                                          {o.Str(0)})) {
        keys.push_back(text::json{{"id", k.Str(0)},
                                  {"name", k.Str(1)},
                                  {"fingerprint", k.Str(2)},
                                  {"last_used_at", timeOrNull(k.OptTime(3))}});
      }
      text::json devices = text::json::array();
      std::string joined = o.Str(3);
      for (std::size_t at = 0; !joined.empty();) {
        std::size_t comma = joined.find(',', at);
        devices.push_back(joined.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      items.push_back(text::json{{"name", o.Str(1)},
                                 {"login", operatorLogin(s.username, o.Str(1))},
                                 {"state", o.Str(2)},
                                 {"devices", std::move(devices)},
                                 {"keys", std::move(keys)}});
    }
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

void operatorDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name) {
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorDelete");
  std::string id = ownedOperator(db, s.accountId, s.username, name);
  try {
    // Its keys and device assignments go with it.
    db.Exec("DELETE FROM account_operators WHERE id = ? AND account_id = ?", {id, s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("delete_failed", e);
  }
  audit::record(db, caller, "portal.operatorDelete", operatorLogin(s.username, name), "");
}

void operatorState(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name,
                   std::string_view state) {
  if (state != "enable" && state != "disable")
    throw ValidationError("invalid_state", "--state is enable or disable");
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorState");
  std::string id = ownedOperator(db, s.accountId, s.username, name);
  try {
    db.Exec("UPDATE account_operators SET state = ? WHERE id = ? AND account_id = ?", {state, id, s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  audit::record(db, caller, "portal.operatorState", operatorLogin(s.username, name), state);
}

std::vector<std::string> parseDevices(std::string_view devices) {
  std::vector<std::string> out;
  if (devices.empty()) return out;
  for (std::size_t at = 0;;) {
    std::size_t comma = devices.find(',', at);
    out.emplace_back(devices.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (out.size() > maxAssignedDevices) throw ValidationError("invalid_devices", "too many devices");
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  for (const std::string& d : out)
    if (!patterns::Matches(fleet::DeviceNameRe(), d))
      throw ValidationError("invalid_device_name", "invalid device name");
  return out;
}

std::vector<std::string> operatorAssign(const Connect& connect, const auth::Caller& caller, std::string_view token,
                                        std::string_view name, std::string_view devices) {
  std::vector<std::string> entries = parseDevices(devices);
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorAssign");
  std::string id = ownedOperator(db, s.accountId, s.username, name);
  try {
    store::InTransaction(db, [&] {
      try {
        db.Exec("DELETE FROM account_operator_servers WHERE operator_id = ?", {id});
      } catch (const std::exception& e) {
        throw dbFailure("update_failed", e);
      }
      for (const std::string& d : entries) {
        std::optional<store::Row> server;
        try {
          // Only the account's own devices: a server an administrator merely
          // let it see is not one.
          server = db.QueryRow("SELECT id FROM servers WHERE name = BINARY ? AND account_id = ?",
                               {s.username + "." + d, s.accountId});
        } catch (const std::exception& e) {
          throw dbFailure("query_failed", e);
        }
        if (!server) throw NotFound("device_not_found", "you have no device " + text::Quote(d));
        try {
          // A name given twice is harmless; any other failure is not ignored.
          db.Exec("INSERT INTO account_operator_servers (operator_id, server_id) VALUES (?, ?)"
                  " ON DUPLICATE KEY UPDATE server_id = server_id",
                  {id, server->Str(0)});
        } catch (const std::exception& e) {
          throw dbFailure("insert_failed", e);
        }
      }
    });
  } catch (const store::DbError& e) {
    throw txFailure(e);
  }
  std::string joined;
  for (const std::string& d : entries) joined += (joined.empty() ? "" : ",") + d;
  audit::record(db, caller, "portal.operatorAssign", operatorLogin(s.username, name), joined);
  return entries;
}

}  // namespace portal
