#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineUserSetRole(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto role = std::make_shared<std::string>();
  auto scope = std::make_shared<std::string>();
  flags.option("--username", *username, "operator");
  flags.option("--role", *role, "admin, operator or reader");
  flags.option("--scope", *scope, "comma-separated tags (operator and reader only)");
  return [=] {
    std::string stored = parseRoleScope(*role, *scope);
    store::Db db = openDatabase();
    std::optional<store::Row> current;
    try {
      current = db.QueryRow("SELECT role FROM users WHERE username = BINARY ?", {*username});
    } catch (const store::DbError&) {
    }
    if (!current) throw NotFound("user_not_found", "no such user");
    if (current->Str("role") == "admin" && *role != "admin") {
      int64_t admins = 0;
      try {
        admins = db.QueryRow("SELECT COUNT(*) AS n FROM users WHERE role = 'admin' AND state = 'enable'")->Int("n");
      } catch (const store::DbError&) {
      }
      if (admins <= 1)
        throw AppError("conflict", "cannot_demote_last_admin", "the last administrator cannot be demoted");
    }
    try {
      db.Exec("UPDATE users SET role = ?, tag_scope = ? WHERE username = BINARY ?", {*role, stored, *username});
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    audit(db, "user.setRole", *username, *role + " " + stored);
    PrintSuccess("user", {json{{"username", *username}, {"role", *role}, {"scope", scopeList(stored)}}},
                 "role updated");
  };
}

}  // namespace

extern const Node userSetRole{
    "setRole",
    "Give an operator a role (admin, operator, reader) and, for the last two, the tags limiting their servers",
    defineUserSetRole};

}  // namespace cmd
