#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/password.hpp"

namespace cmd {

namespace {

Action defineUserVerify(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto reauth = std::make_shared<bool>(false);
  flags.option("--username", *username, "operator username");
  flags.flag("--reauth", *reauth,
               "the operator is already logged in: check the password without recording a login");
  return [=] {
    requireUsername(*username);
    std::string password = readStdinLines(1)[0];
    if (password.empty()) throw ValidationError("password_required", "the password must be given on stdin");

    store::Db db = openDatabase();
    std::optional<store::Row> row;
    try {
      row = db.QueryRow("SELECT password, state, totp IS NOT NULL AS totp_enabled FROM users WHERE BINARY username = ?",
                        {*username});
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    // One full comparison in every case, so that an unknown name costs the
    // same time as a known one.
    bool matches = passwordMatches(row ? row->Str("password") : dummyHash(), password);
    if (row && matches && row->Str("state") == "enable") {
      bool totpEnabled = row->Bool("totp_enabled");
      // With a second factor the login is recorded by its check.
      if (!totpEnabled && !*reauth) audit(db, "login.success", *username, "admin");
      PrintSuccess("user", {json{{"username", *username}, {"totp_enabled", totpEnabled}}}, "credentials valid");
      return;
    }
    audit(db, *reauth ? "reauth.failure" : "login.failure", *username, "admin password");
    throw AppError("unauthorized", "invalid_credentials", "invalid username or password");
  };
}

}  // namespace

extern const Node userVerify{
    "verify", "Check an operator's login password (stdin) — used by the admin panel's login page", defineUserVerify, {}, true,
    signIn};

}  // namespace cmd
