#include <algorithm>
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
    // The guards and the deletion are one transaction over every operator's
    // row, locked: two deletions (or a deletion and a demotion) of the last
    // administrators run one after the other, the second counting what the
    // first left.
    try {
      store::InTransaction(db, [&] {
        std::vector<OperatorRow> all = lockOperators(db);
        auto target = std::find_if(all.begin(), all.end(), [&](const OperatorRow& o) { return o.username == *username; });
        if (target == all.end()) throw NotFound("user_not_found", "no user found with username " + text::Quote(*username));
        // Someone must still be able to log in, and as an administrator.
        int64_t otherAdmins = 0, otherEnabled = 0;
        for (const OperatorRow& o : all) {
          if (o.username == *username) continue;
          otherAdmins += o.enabledAdmin();
          otherEnabled += o.state == "enable";
        }
        if (otherAdmins == 0 && target->enabledAdmin())
          throw AppError("permission_denied", "last_admin", "the last administrator cannot be deleted");
        if (otherEnabled == 0)
          throw AppError("permission_denied", "last_admin", "the last operator who can log in cannot be deleted");
        try {
          db.Exec("DELETE FROM users WHERE username = BINARY ?", {*username});
        } catch (const std::exception& e) {
          throw dbError("delete_failed", e);
        }
      });
    } catch (const store::TxError& e) {
      throw dbError("delete_failed", e);
    }
    audit(db, "user.delete", *username, "");
    PrintSuccess("user", {json{{"username", *username}}}, "user " + text::Quote(*username) + " deleted");
  };
}

}  // namespace

extern const Node userDelete{"delete", "Delete an operator account — never the last one that can still log in", defineUserDelete};

}  // namespace cmd
