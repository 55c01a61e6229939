#include <memory>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineUserWhoami(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  return [=] {
    store::Db db = openDatabase();
    std::optional<store::Row> row;
    try {
      row = db.QueryRow(
          "SELECT role, tag_scope, state, COALESCE(UNIX_TIMESTAMP(password_changed_at), 0) AS changed"
          " FROM users WHERE username = BINARY ?",
          {*username});
    } catch (const store::DbError&) {
    }
    if (!row || row->Str("state") != "enable")
      throw AppError("unauthorized", "unknown_operator", "this operator does not exist or is disabled");
    json item{{"username", *username},
              {"role", row->Str("role")},
              {"scope", scopeList(row->Str("tag_scope"))},
              {"password_changed_at", row->Int("changed")}};
    PrintSuccess("user", {item}, row->Str("role"));
  };
}

}  // namespace

extern const Node userWhoami{"whoami", "Role and tag scope of an operator", defineUserWhoami, {}, true, ownAccount};

}  // namespace cmd
