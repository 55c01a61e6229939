#include <memory>
#include <optional>

#include "accounts/account.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/user_password.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

const char* const existsMsg = "a user with this username or email already exists";

Action defineUserCreate(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto email = std::make_shared<std::string>();
  auto role = std::make_shared<std::string>("admin");
  auto scope = std::make_shared<std::string>();
  flags.option("--username", *username, "username");
  flags.option("--email", *email, "email address");
  flags.option("--role", *role, "admin, operator or reader");
  flags.option("--scope", *scope, "comma-separated tags limiting an operator or reader");
  return [=] {
    requireUsername(*username);
    if (!patterns::Matches(patterns::operatorNameRe(), *username))
      throw ValidationError("invalid_username",
                            "--username must be 2-32 lowercase letters or digits (no hyphen: it separates the "
                            "operator from the server in an SSH login)");
    if (email->empty()) throw ValidationError("email_required", "--email is required");
    std::string stored = parseRoleScope(*role, *scope);
    NewPassword pw = makePassword();

    store::Db db = openDatabase();
    // An operator never takes the name of a customer account: the checks and
    // the insert hold the name's lock, which `account create` holds from its
    // own check to its insert.
    std::optional<store::NamedLock> lock;
    try {
      lock.emplace(db, accounts::accountNameLockPrefix + *username, accounts::accountLockSeconds);
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    if (!lock->Held()) throw AppError("unavailable", "busy", "the name is busy, try again");
    try {
      if (db.QueryRow("SELECT 1 FROM users WHERE username = ? OR email = ? LIMIT 1", {*username, *email}))
        throw AppError("conflict", "user_already_exists", existsMsg);
      if (db.QueryRow("SELECT 1 FROM accounts WHERE username = ? LIMIT 1", {*username}))
        throw AppError("conflict", "user_already_exists", "this name is already used by a customer account");
    } catch (const store::DbError& e) {
      throw dbError("query_failed", e);
    }
    std::string id = secret::NewUUID();
    try {
      db.Exec("INSERT INTO users (id, username, email, password, state, role, tag_scope)"
              " VALUES (?, ?, ?, ?, 'enable', ?, ?)",
              {id, *username, *email, pw.hash, *role, stored});
    } catch (const std::exception& e) {
      throw asDuplicate(e, "user_already_exists", existsMsg);
    }
    audit(db, "user.create", *username, "");
    json item{{"id", id},         {"username", *username}, {"email", *email},     {"state", "enable"},
              {"role", *role},    {"scope", scopeList(stored)}, {"password", pw.plain}};
    PrintSuccess("user", {item},
                 "user " + text::Quote(*username) + " (" + *email + ") created — password: " + pw.plain +
                     " (shown once, store it now)");
  };
}

}  // namespace

extern const Node userCreate{"create", "Create an operator account — the password is generated and shown once", defineUserCreate};

}  // namespace cmd
