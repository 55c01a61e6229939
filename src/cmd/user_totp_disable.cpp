#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "notify/fanout.hpp"

namespace cmd {

namespace {

Action defineUserTotpDisable(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    store::Db db = checkOperatorCode(*username);
    try {
      db.Exec("UPDATE users SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
              " WHERE username = BINARY ?",
              {*username});
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    audit(db, "user.totpDisable", *username, "");
    try {
      notify::FireAdmins(db, "totp_disabled", "warning", json{{"username", *username}}, "/admins",
                         std::chrono::seconds(0), "");
    } catch (const std::exception&) {
      // the second factor is off either way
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
