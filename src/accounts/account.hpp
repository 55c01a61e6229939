// Customer accounts: finding one by name, its lock, and the administrators'
// work on them (create, delete, repair, list, and the settings). The Linux
// user comes in through `SystemUsers`, so tests and the demo put their own
// in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/packages.hpp"
#include "auth/caller.hpp"
#include "store/store.hpp"

namespace accounts {

inline constexpr const char* accountLockPrefix = "tavrion-acct-";
// Held by name while `account create` and `account delete` make or remove
// the name's Linux user, and while `user create` makes an operator of it.
inline constexpr const char* accountNameLockPrefix = "tavrion-acctname-";
inline constexpr int accountLockSeconds = 10;

// The named lock that orders count-then-insert work on one account.
inline std::string accountLockName(const std::string& accountID) { return accountLockPrefix + accountID; }

// The id of the account with this name, or nullopt; a failed read is
// thrown as "db_error"/"query_failed".
std::optional<std::string> findAccountID(store::Db& db, const std::string& username);
// The same, with "not_found"/"account_not_found"/"no such account".
std::string loadAccountID(store::Db& db, const std::string& username);

struct SystemUsers {
  std::function<void(const std::string& account)> create;
  std::function<void(const std::string& account)> remove;
  std::function<bool(const std::string& account)> exists;
};

struct Created {
  std::string id, username, email, password;
};

// Checks, makes the Linux user, inserts the row; a Linux user made by this
// call is removed again when the row cannot be written. `password` and
// `hash` are made by the caller before the database was opened.
Created createAccount(store::Db& db, const auth::Caller& caller, const SystemUsers& users, const std::string& username,
                      const std::string& email, const std::string& package, const std::string& password,
                      const std::string& hash);

// Removes the row (refused while the account owns devices), then its Linux
// user; the second failing is a warning, given back as its text.
std::optional<std::string> deleteAccount(store::Db& db, const auth::Caller& caller, const SystemUsers& users,
                                         const std::string& username);

struct EnsureFailure {
  std::string username, error;
};
struct Ensured {
  int64_t checked = 0;
  std::vector<EnsureFailure> failed;
};
Ensured ensureSystem(store::Db& db, const SystemUsers& users);

struct Listed {
  std::string username, email, state, role, package;
  bool totpEnabled = false;
  Limits limits;
  std::vector<std::string> servers;
};
std::vector<Listed> listAccounts(store::Db& db);

// The settings. Each finds the account by name ("no such account").
std::vector<std::string> assignServers(store::Db& db, const auth::Caller& caller, const std::string& username,
                                       const std::string& servers);
void setAccountPackage(store::Db& db, const auth::Caller& caller, const std::string& username,
                       const std::string& package);
void setAccountRole(store::Db& db, const auth::Caller& caller, const std::string& username, const std::string& role);
void resetAccountPassword(store::Db& db, const auth::Caller& caller, const std::string& username,
                          const std::string& hash);
void resetAccountTotp(store::Db& db, const auth::Caller& caller, const std::string& username);

}  // namespace accounts

namespace accounts {
// The checks of `account create` that need no database: "invalid_username",
// "email_required".
void checkNewAccount(const std::string& username, const std::string& email);
// "invalid_role" unless exactly "viewer" or "manager".
void checkRole(const std::string& role);
}  // namespace accounts
