#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "core/cut/cut.hpp"
#include "notify/fanout.hpp"

namespace cmd {

namespace {

Action defineUserTotpDisable(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    store::Db db = checkOperatorCode(*username);
    // The second factor goes off with its journal row and its notice, or
    // stays on: once it is off no code proves the operator again, and a
    // run ended in between would leave it off without a word.
    try {
      store::InTransaction(db, [&] {
        db.Exec("UPDATE users SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
                " WHERE username = BINARY ?",
                {*username});
        audit(db, "user.totpDisable", *username, "");
        cut::Point("totp.disabled");
        try {
          notify::FireAdmins(db, "totp_disabled", "warning", json{{"username", *username}}, "/admins",
                             std::chrono::seconds(0), "");
        } catch (const notify::NotRecorded& e) {
          // The second factor is off either way.
          notify::WarnNotRecorded(e);
        }
      });
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    PrintSuccess("user", {}, "TOTP disabled");
  };
}

}  // namespace

extern const Node userTotpDisable{"totpDisable",
                                  "Turn off TOTP for an operator — needs a valid current code (stdin), so a hijacked "
                                  "session cannot strip the second factor",
                                  defineUserTotpDisable,
                                  {},
                                  true,
                                  ownAccount};

}  // namespace cmd
