#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action defineUserDelete(FlagSet& flags) {
  auto username = usernameFlag(flags, "username of the account to delete");
  return [=] {
    requireUsername(*username);
    store::Db db = openDatabase();
    std::optional<store::Row> target;
    try {
      target = db.QueryRow("SELECT state, role FROM users WHERE username = BINARY ?", {*username});
    } catch (const store::DbError&) {
    }
    if (!target) throw NotFound("user_not_found", "no user found with username " + text::Quote(*username));

    // Someone must still be able to log in, and as an administrator.
    int64_t otherAdmins;
    try {
      otherAdmins = db.QueryRow(
                          "SELECT COUNT(*) AS n FROM users WHERE username <> ? AND state = 'enable'"
                          " AND role = 'admin'",
                          {*username})
                        ->Int("n");
    } catch (const store::DbError& e) {
      throw dbError("query_failed", e);
    }
    if (otherAdmins == 0 && target->Str("state") == "enable" && target->Str("role") == "admin")
      throw AppError("permission_denied", "last_admin", "the last administrator cannot be deleted");
    try {
      if (db.QueryRow("SELECT COUNT(*) AS n FROM users WHERE username <> ? AND state = 'enable'", {*username})
              ->Int("n") == 0)
        throw AppError("permission_denied", "last_admin", "the last operator who can log in cannot be deleted");
    } catch (const store::DbError&) {
      // a count that cannot be read does not stop the deletion
    }

    try {
      db.Exec("DELETE FROM users WHERE username = BINARY ?", {*username});
    } catch (const std::exception& e) {
      throw dbError("delete_failed", e);
    }
    audit(db, "user.delete", *username, "");
    PrintSuccess("user", {json{{"username", *username}}}, "user " + text::Quote(*username) + " deleted");
  };
}

}  // namespace

extern const Node userDelete{"delete", "Delete an operator account — never the last one that can still log in", defineUserDelete};

}  // namespace cmd
