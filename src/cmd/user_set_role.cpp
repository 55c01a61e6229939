#include <algorithm>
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
    // The demotion guard and the change are one transaction over every
    // operator's row, locked (see user delete).
    try {
      store::InTransaction(db, [&] {
        std::vector<OperatorRow> all = lockOperators(db);
        auto target = std::find_if(all.begin(), all.end(), [&](const OperatorRow& o) { return o.username == *username; });
        if (target == all.end()) throw NotFound("user_not_found", "no such user");
        if (target->role == "admin" && *role != "admin" &&
            std::count_if(all.begin(), all.end(), [](const OperatorRow& o) { return o.enabledAdmin(); }) <= 1)
          throw AppError("conflict", "cannot_demote_last_admin", "the last administrator cannot be demoted");
        try {
          db.Exec("UPDATE users SET role = ?, tag_scope = ? WHERE username = BINARY ?", {*role, stored, *username});
        } catch (const std::exception& e) {
          throw dbError("update_failed", e);
        }
      });
    } catch (const store::TxError& e) {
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
