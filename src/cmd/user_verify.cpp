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
      row = db.QueryRow(
          "SELECT id, password, state, totp IS NOT NULL AS totp_enabled FROM users WHERE username = BINARY ?",
          {*username});
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    // One full comparison in every case, so that an unknown name costs the
    // same time as a known one.
    bool matches = passwordMatches(row ? row->Str("password") : dummyHash(), password);
    if (row && matches && row->Str("state") == "enable") {
      bool totpEnabled = row->Bool("totp_enabled");
      // The answer opens a page session: it is given only while the
      // operator still holds what was checked (the hash the password
      // matched, the state, the second factor on or off). The row is read
      // again with a lock kept while the login is recorded, so a reset of
      // the password either came first and the login is refused, or waits
      // and comes after the record.
      bool holds = false;
      try {
        store::InTransaction(db, [&] {
          holds = db.QueryRow("SELECT 1 FROM users WHERE id = ? AND BINARY password = ? AND state = 'enable'"
                              " AND (totp IS NOT NULL) = ? LOCK IN SHARE MODE",
                              {row->Str("id"), row->Str("password"), totpEnabled})
                      .has_value();
          // With a second factor the login is recorded by its check.
          if (holds && !totpEnabled && !*reauth) audit(db, "login.success", *username, "admin");
        });
      } catch (const std::exception& e) {
        throw dbError("query_failed", e);
      }
      if (holds) {
        PrintSuccess("user", {json{{"username", *username}, {"totp_enabled", totpEnabled}}}, "credentials valid");
        return;
      }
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
