// The daemon's questions while a person logs in: what the login means,
// whose key it is, whether the code is right.
#include <memory>

#include "bastion/questions.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/totp_check.hpp"
#include "core/patterns/patterns.hpp"

namespace cmd {

namespace {

Action defineResolve(FlagSet& flags) {
  auto login = std::make_shared<std::string>();
  flags.option("--login", *login, "the SSH user name");
  return [=] {
    bastion::checkLoginShape(*login);
    store::Db db = openDatabase();
    bastion::Resolution r = bastion::resolveLogin(db, *login);
    PrintSuccess("login", {json{{"operator", r.identity}, {"server", r.server}, {"kind", r.kind}}}, "ok");
  };
}

Action defineLookupKey(FlagSet& flags) {
  auto fingerprint = std::make_shared<std::string>();
  auto username = std::make_shared<std::string>();
  flags.option("--fingerprint", *fingerprint, "SHA256:... fingerprint");
  flags.option("--username", *username, "the identity named in the login");
  return [=] {
    store::Db db = openDatabase();
    bastion::KeyHolder k = bastion::lookupKey(db, *fingerprint, *username);
    PrintSuccess("operator", {json{{"username", k.username}, {"role", k.role}, {"totp_enabled", k.totpEnabled}}},
                 k.username);
  };
}

Action defineVerifyCode(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  return [=] {
    std::string code = readStdinLines(1)[0];
    if (!patterns::Matches(patterns::totpCodeRe(), code))
      throw ValidationError("invalid_code", "the code must be 6 digits");
    store::Db db = openDatabase();
    bastion::CodeOwner owner = bastion::codeOwner(*username);
    try {
      checkTOTPFor(db, owner.table, owner.username, code);
    } catch (const AppError&) {
      audit(db, "bastion.login.failure", *username, "second factor");
      throw;
    }
    PrintSuccess("operator", {json{{"username", *username}}}, "code valid");
  };
}

}  // namespace

extern const Node bastionResolveCommand{"resolve", "What an SSH login means: who is asking and which server",
                                        defineResolve};
extern const Node bastionLookupKeyCommand{"lookupKey", "Who owns the public key with this fingerprint (SHA256:...)",
                                          defineLookupKey};
extern const Node bastionVerifyCodeCommand{"verifyCode", "Check an operator's TOTP code (stdin) for an SSH login",
                                           defineVerifyCode};

}  // namespace cmd
