#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "core/totp/totp.hpp"

namespace cmd {

namespace {

Action defineUserTotpEnable(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    auto lines = readStdinLines(2);
    const std::string& secret = lines[0];
    const std::string& code = lines[1];
    if (username->empty() || secret.empty())
      throw ValidationError("secret_required",
                            "--username is required and the secret must be given on stdin (line 1)");
    if (!patterns::Matches(patterns::totpCodeRe(), code))
      throw ValidationError("invalid_code", "the code (stdin line 2) must be 6 digits");
    // Nothing is stored yet, so neither the brake nor the replay guard applies.
    if (!totp::VerifyStep(secret, code))
      throw AppError("unauthorized", "invalid_code", "the code does not match this secret");

    store::Db db = openDatabase();
    uint64_t changed;
    try {
      changed = db.Exec("UPDATE users SET totp = ?, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
                        " WHERE username = BINARY ? AND totp IS NULL",
                        {secret, *username});
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    if (changed == 0) {
      std::optional<store::Row> row;
      try {
        row = db.QueryRow("SELECT 1 FROM users WHERE username = BINARY ?", {*username});
      } catch (const store::DbError&) {
      }
      if (!row) throw NotFound("user_not_found", "no user found with username " + text::Quote(*username));
      throw AppError("conflict", "totp_already_enabled",
                     "two-factor authentication is already enabled: disable it first");
    }
    audit(db, "user.totpEnable", *username, "");
    PrintSuccess("user", {}, "TOTP enabled for " + text::Quote(*username));
  };
}

}  // namespace

extern const Node userTotpEnable{
    "totpEnable",
    "Store a TOTP secret (stdin line 1) once a code from the authenticator app (stdin line 2) "
    "proves it was configured — refused while one is already active",
    defineUserTotpEnable,
    {},
    true,
    ownAccount};

}  // namespace cmd
