#include <CLI/CLI.hpp>

#include <memory>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action define(CLI::App& app) {
  auto username = usernameFlag(app, "operator");
  return [=] {
    store::Db db = openDatabase();
    std::optional<store::Row> row;
    try {
      row = db.QueryRow("SELECT role, tag_scope, state, COALESCE(UNIX_TIMESTAMP(password_changed_at), 0)"
                        " FROM users WHERE BINARY username = ?",
                        {*username});
    } catch (const store::DbError&) {
    }
    if (!row || row->Str(2) != "enable")
      throw AppError("unauthorized", "unknown_operator", "this operator does not exist or is disabled");
    json item{{"username", *username},
              {"role", row->Str(0)},
              {"scope", scopeList(row->Str(1))},
              {"password_changed_at", row->Int(3)}};
    PrintSuccess("user", {item}, row->Str(0));
  };
}

}  // namespace

extern const Node userWhoami{"whoami", "Role and tag scope of an operator", define, {}, true};

}  // namespace cmd
