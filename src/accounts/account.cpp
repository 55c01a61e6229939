#include "accounts/account.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace accounts {

namespace {

AppError accountNotFound() { return NotFound("account_not_found", "no such account"); }

std::unique_ptr<store::NamedLock> hold(store::Db& db, const std::string& name) {
  std::unique_ptr<store::NamedLock> lock;
  try {
    lock = std::make_unique<store::NamedLock>(db, name, accountLockSeconds);
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (!lock->Held()) throw AppError("unavailable", "busy", "the account is busy, try again");
  return lock;
}

// The named lock of an account name, held while a run makes or removes the
// name's Linux user: the user belongs to whichever account holds the name.
std::unique_ptr<store::NamedLock> lockName(store::Db& db, const std::string& username) {
  return hold(db, accountNameLockPrefix + username);
}

// The account lock, which the customer space's additions hold while they
// count against the package: the administrators' changes of the package or
// of the servers judged against it hold it too, so a check and its write
// are never split by another's.
std::unique_ptr<store::NamedLock> lockAccount(store::Db& db, const std::string& id) {
  return hold(db, accountLockName(id));
}

// Whether an account holds the name; a failed read answers yes, so that
// nothing is removed on a guess.
bool accountNamed(store::Db& db, const std::string& username) {
  try {
    return db.QueryRow("SELECT 1 FROM accounts WHERE username = BINARY ?", {username}).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

const char* const existsMsg = "an account with this username or email already exists";

// Ends every customer-space session of the account inside the caller's
// transaction: a change that is meant to end them never stands without it.
void endSessions(store::Db& db, const std::string& id) {
  try {
    db.Exec("DELETE FROM portal_sessions WHERE account_id = ?", {id});
  } catch (const std::exception& e) {
    throw AppError("db_error", "session_delete_failed", std::string("the sessions could not be ended: ") + e.what());
  }
}

// Changes a secret of the account and ends its sessions in one transaction:
// a session never outlives the secret it was opened with.
void changeCredentials(store::Db& db, const std::string& id, std::string_view update, const store::Params& args) {
  try {
    store::InTransaction(db, [&] {
      db.Exec(update, args);
      endSessions(db, id);
    });
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
}

}  // namespace

void checkNewAccount(const std::string& username, const std::string& email) {
  if (!patterns::Matches(patterns::accountNameRe(), username))
    throw ValidationError("invalid_username", "--username must be 2-28 lowercase letters or digits");
  if (email.empty()) throw ValidationError("email_required", "--email is required");
}

void checkRole(const std::string& role) {
  if (role != "viewer" && role != "manager") throw ValidationError("invalid_role", "--role is viewer or manager");
}

std::optional<std::string> findAccountID(store::Db& db, const std::string& username) {
  try {
    auto row = db.QueryRow("SELECT id FROM accounts WHERE username = BINARY ?", {username});
    if (!row) return std::nullopt;
    return row->Str(0);
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
}

std::string loadAccountID(store::Db& db, const std::string& username) {
  auto id = findAccountID(db, username);
  if (!id) throw accountNotFound();
  return *id;
}

Created createAccount(store::Db& db, const auth::Caller& caller, const SystemUsers& users, const std::string& username,
                      const std::string& email, const std::string& package, const std::string& password,
                      const std::string& hash) {
  // Runs of one name wait for each other, operators' creations of it
  // included: a run that lost the race for the row must see the winner's
  // Linux user as one that was there before it, and an operator made of the
  // name meanwhile as one that holds it.
  auto lock = lockName(db, username);
  std::optional<std::string> packageID;
  try {
    if (db.QueryRow("SELECT 1 FROM users WHERE username = ? LIMIT 1", {username}))
      throw AppError("conflict", "account_already_exists", "this name is already used by an administrator");
    std::string wanted = package.empty() ? defaultPackage : package;
    if (auto row = db.QueryRow("SELECT id FROM packages WHERE name = BINARY ?", {wanted})) packageID = row->Str(0);
  } catch (const store::DbError& e) {
    throw DbError("query_failed", e);
  }
  if (!packageID && !package.empty())
    throw NotFound("package_not_found", "no package named " + text::Quote(package));

  // Only a user this run makes may be taken back: one that was there
  // belongs to an account (or a crash) and keeps its home.
  bool existed = users.exists(username);
  try {
    users.create(username);
  } catch (const std::exception& e) {
    throw AppError("system_error", "system_user_failed", e.what());
  }
  Created c{secret::NewUUID(), username, email, password};
  try {
    db.Exec("INSERT INTO accounts (id, username, email, password, package_id) VALUES (?, ?, ?, ?, ?)",
            {c.id, username, email, hash, packageID});
  } catch (const std::exception& e) {
    // Asked again before removing: hosts that write through different
    // database nodes do not share the lock.
    if (!existed && !accountNamed(db, username)) {
      try {
        users.remove(username);
      } catch (const std::exception&) {
      }
    }
    auto* dbe = dynamic_cast<const store::DbError*>(&e);
    if (dbe && store::IsDuplicate(*dbe)) throw AppError("conflict", "account_already_exists", existsMsg);
    throw DbError("insert_failed", e);
  }
  audit::record(db, caller, "account.create", username, "");
  return c;
}

std::optional<std::string> deleteAccount(store::Db& db, const auth::Caller& caller, const SystemUsers& users,
                                         const std::string& username) {
  int64_t devices = 0;
  try {
    devices = db.QueryRow("SELECT COUNT(*) FROM servers s JOIN accounts a ON a.id = s.account_id WHERE a.username = BINARY ?",
                          {username})
                  ->Int(0);
  } catch (const std::exception&) {
    // The restricting foreign key still refuses the deletion below.
  }
  if (devices > 0)
    throw AppError("conflict", "account_has_devices",
                   fmt::format("this account still owns {} device(s): delete them first", devices));
  auto lock = lockName(db, username);
  uint64_t deleted;
  try {
    deleted = db.Exec("DELETE FROM accounts WHERE username = BINARY ?", {username});
  } catch (const std::exception& e) {
    throw DbError("delete_failed", e);
  }
  if (deleted == 0) throw accountNotFound();
  audit::record(db, caller, "account.delete", username, "");
  try {
    users.remove(username);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Ensured ensureSystem(store::Db& db, const SystemUsers& users) {
  std::vector<std::string> names;
  try {
    for (const auto& r : db.Query("SELECT username FROM accounts ORDER BY username")) names.push_back(r.Str(0));
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  Ensured out;
  out.checked = static_cast<int64_t>(names.size());
  for (const auto& n : names) {
    try {
      users.create(n);
    } catch (const std::exception& e) {
      out.failed.push_back({n, e.what()});
    }
  }
  return out;
}

std::vector<Listed> listAccounts(store::Db& db) {
  std::vector<Listed> out;
  try {
    std::map<std::string, std::size_t> byID;
    for (const auto& r : db.Query(
             "SELECT a.id, a.username, a.email, a.state, a.role, a.totp IS NOT NULL AND a.totp <> '',"
             " COALESCE(p.name, ''), COALESCE(p.max_servers, 0), COALESCE(p.disk_mb, 0), COALESCE(p.max_operators, 0)"
             " FROM accounts a LEFT JOIN packages p ON p.id = a.package_id ORDER BY a.username")) {
      byID[r.Str(0)] = out.size();
      out.push_back(Listed{r.Str(1), r.Str(2), r.Str(3), r.Str(4), r.Str(6), r.Bool(5),
                           {r.Int(7), r.Int(8), r.Int(9)}, {}});
    }
    for (const auto& r : db.Query("SELECT x.account_id, s.name FROM account_servers x JOIN servers s ON s.id = x.server_id"
                                  " ORDER BY s.name"))
      if (auto it = byID.find(r.Str(0)); it != byID.end()) out[it->second].servers.push_back(r.Str(1));
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  return out;
}

std::vector<std::string> assignServers(store::Db& db, const auth::Caller& caller, const std::string& username,
                                       const std::string& servers) {
  std::string compact;
  for (char c : servers)
    if (c != ' ') compact += c;
  std::vector<std::string> names;
  if (!compact.empty()) {
    std::size_t start = 0;
    while (true) {
      auto comma = compact.find(',', start);
      names.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::string id = loadAccountID(db, username);
  auto lock = lockAccount(db, id);
  int64_t limit = 0;
  try {
    if (auto r = db.QueryRow("SELECT p.max_servers FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = ?",
                             {id}))
      limit = r->Int(0);
  } catch (const std::exception& e) {
    // A limit that cannot be read is no proof that there is none.
    throw DbError("query_failed", e);
  }
  if (limit > 0 && static_cast<int64_t>(names.size()) > limit)
    throw ValidationError("package_limit_exceeded", fmt::format("this account's package allows {} servers", limit));
  std::vector<std::string> ids;
  for (const auto& n : names) {
    std::optional<store::Row> row;
    try {
      row = db.QueryRow("SELECT id, account_id FROM servers WHERE name = BINARY ?", {n});
    } catch (const std::exception& e) {
      throw DbError("query_failed", e);
    }
    if (!row) throw NotFound("server_not_found", "no such server: " + n);
    // Another customer's device is never shown to this one.
    if (auto owner = row->OptStr(1); owner && *owner != id)
      throw AppError("conflict", "server_of_another_account", "the server " + n + " is a device of another account");
    ids.push_back(row->Str(0));
  }
  try {
    store::InTransaction(db, [&] {
      // The account's own devices keep their rows: they were given at enrolment.
      db.Exec("DELETE FROM account_servers WHERE account_id = ? AND server_id NOT IN "
              "(SELECT s.id FROM servers s WHERE s.account_id = ?)",
              {id, id});
      for (const auto& sid : ids)
        db.Exec("INSERT IGNORE INTO account_servers (account_id, server_id) VALUES (?, ?)", {id, sid});
    });
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
  audit::record(db, caller, "account.assign", username, joined);
  return names;
}

void setAccountPackage(store::Db& db, const auth::Caller& caller, const std::string& username,
                       const std::string& package) {
  std::string id = loadAccountID(db, username);
  auto lock = lockAccount(db, id);
  std::optional<store::Row> pkg;
  int64_t assigned = 0;
  try {
    pkg = db.QueryRow("SELECT id, max_servers FROM packages WHERE name = BINARY ?", {package});
    if (pkg) assigned = db.QueryRow("SELECT COUNT(*) FROM account_servers WHERE account_id = ?", {id})->Int(0);
  } catch (const std::exception& e) {
    // A count that cannot be made is no proof that the limit holds.
    throw DbError("query_failed", e);
  }
  if (!pkg) throw NotFound("package_not_found", "no such package");
  int64_t limit = pkg->Int(1);
  if (limit > 0 && assigned > limit)
    throw ValidationError("package_limit_exceeded",
                          fmt::format("the account already has {} servers, this package allows {}", assigned, limit));
  try {
    db.Exec("UPDATE accounts SET package_id = ? WHERE id = ?", {pkg->Str(0), id});
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
  audit::record(db, caller, "account.setPackage", username, package);
}

void setAccountRole(store::Db& db, const auth::Caller& caller, const std::string& username, const std::string& role) {
  uint64_t changed;
  try {
    changed = db.Exec("UPDATE accounts SET role = ? WHERE username = BINARY ?", {role, username});
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
  if (changed == 0) loadAccountID(db, username);
  audit::record(db, caller, "account.setRole", username, role);
}

void resetAccountPassword(store::Db& db, const auth::Caller& caller, const std::string& username,
                          const std::string& hash) {
  std::string id = loadAccountID(db, username);
  changeCredentials(db, id, "UPDATE accounts SET password = ? WHERE id = ?", {hash, id});
  audit::record(db, caller, "account.resetPassword", username, "");
}

void resetAccountTotp(store::Db& db, const auth::Caller& caller, const std::string& username) {
  std::string id = loadAccountID(db, username);
  changeCredentials(db, id,
                    "UPDATE accounts SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
                    " WHERE id = ?",
                    {id});
  audit::record(db, caller, "account.totpReset", username, "");
}

}  // namespace accounts
