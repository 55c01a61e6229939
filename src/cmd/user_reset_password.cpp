#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "cmd/user_password.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action defineUserResetPassword(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    requireUsername(*username);
    NewPassword pw = makePassword();
    store::Db db = openDatabase();
    uint64_t changed;
    try {
      changed = db.Exec("UPDATE users SET password = ?, password_changed_at = NOW() WHERE username = BINARY ?",
                        {pw.hash, *username});
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    if (changed == 0) throw NotFound("user_not_found", "no operator with that username");
    audit(db, "user.passwordReset", *username, "");
    PrintSuccess("user", {json{{"username", *username}, {"password", pw.plain}}},
                 "password of " + text::Quote(*username) + " reset — new password: " + pw.plain +
                     " (shown once, store it now)");
  };
}

}  // namespace

extern const Node userResetPassword{
    "resetPassword", "Generate a new password for an operator and print it once — the old one stops working",
    defineUserResetPassword,          {},
    false,           ownAccount};

}  // namespace cmd
