#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineUserTotpVerify(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    store::Db db = checkOperatorCode(
        *username, [&](store::Db& refusedOn) { audit(refusedOn, "login.failure", *username, "admin second factor"); });
    audit(db, "login.success", *username, "admin with second factor");
    PrintSuccess("user", {json{{"username", *username}}}, "code valid");
  };
}

}  // namespace

extern const Node userTotpVerify{
    "totpVerify", "Check an operator's TOTP code (stdin) — step 2 of login when TOTP is enabled", defineUserTotpVerify, {}, true,
    signIn};

}  // namespace cmd
