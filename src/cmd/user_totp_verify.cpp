#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "cmd/totp_check.hpp"

namespace cmd {

namespace {

Action defineUserTotpVerify(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    requireUsername(*username);
    std::string code = readCode();
    store::Db db = openDatabase();
    try {
      checkTOTP(db, *username, code);
    } catch (const AppError&) {
      audit(db, "login.failure", *username, "admin second factor");
      throw;
    }
    audit(db, "login.success", *username, "admin with second factor");
    PrintSuccess("user", {json{{"username", *username}}}, "code valid");
  };
}

}  // namespace

extern const Node userTotpVerify{
    "totpVerify", "Check an operator's TOTP code (stdin) — step 2 of login when TOTP is enabled", defineUserTotpVerify, {}, true,
    signIn};

}  // namespace cmd
