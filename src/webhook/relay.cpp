#include "webhook/relay.hpp"

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "webhook/checks.hpp"

namespace webhook {

namespace {

// The width of smtp_settings.password: a longer one is refused, never cut.
constexpr std::size_t passwordMax = 500;

}  // namespace

void checkRelay(const RelayInput& in) {
  if (!patterns::Matches(patterns::smtpHostPattern(), in.host))
    throw ValidationError("invalid_host", "--host must be a host name or an address");
  if (in.port < 1 || in.port > 65535) throw ValidationError("invalid_port", "--port must be between 1 and 65535");
  if (in.encryption != "none" && in.encryption != "starttls" && in.encryption != "tls")
    throw ValidationError("invalid_encryption", "--encryption must be \"none\", \"starttls\" or \"tls\"");
  if (Problem p = ValidEmail(in.fromAddress)) throw ValidationError("invalid_from_address", *p);
  if (in.username.size() >= 256) throw ValidationError("invalid_username", "--username is too long");
}

void setRelay(store::Db& db, const RelayInput& in, const std::function<std::string()>& readPassword) {
  std::optional<std::string> given;  // standard input is left unread when the password is removed
  if (!in.clearPassword && in.passwordStdin) {
    std::string p = readPassword();
    if (!p.empty()) given = p;
  }
  if (given && given->size() > passwordMax)
    throw ValidationError("invalid_password", "the password is too long (500 bytes at most)");
  if (!in.username.empty() && in.encryption == "none")
    throw ValidationError("invalid_encryption", "a login over an unencrypted connection is refused");

  try {
    store::InTransaction(db, [&] {
      std::optional<std::string> password = given;
      if (!in.clearPassword && !in.passwordStdin) {
        // The password kept is the one stored when this writes: read with a
        // lock to the write, so a password set meanwhile is never put back
        // to the one it replaced.
        std::optional<store::Row> r;
        try {
          r = db.QueryRow("SELECT host, username, password FROM smtp_settings LIMIT 1 FOR UPDATE");
        } catch (const std::exception& e) {
          throw DbError("query_failed", e);
        }
        // The password belongs to one login on one relay.
        if (r && r->Str(0) == in.host && r->Str(1) == in.username) password = r->OptStr(2);
      }
      try {
        db.Exec("DELETE FROM smtp_settings");
      } catch (const std::exception& e) {
        throw DbError("delete_failed", e);
      }
      try {
        db.Exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                {secret::NewUUID(), in.host, in.port, in.encryption,
                 in.username.empty() ? store::Param(nullptr) : store::Param(in.username), password, in.fromAddress});
      } catch (const std::exception& e) {
        throw DbError("insert_failed", e);
      }
    });
  } catch (const store::TxError& e) {
    throw DbError(e.atCommit ? "commit_failed" : "transaction_failed", e);
  } catch (const store::DbError& e) {
    throw DbError("commit_failed", e);
  }
}

std::optional<text::json> getRelay(store::Db& db) {
  std::optional<store::Row> r;
  try {
    r = db.QueryRow("SELECT host, port, encryption, username, from_address, password IS NOT NULL FROM smtp_settings"
                    " LIMIT 1");
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (!r) return std::nullopt;
  return text::json{{"host", r->Str(0)},        {"port", r->Int(1)},
                    {"encryption", r->Str(2)},  {"username", r->Str(3)},
                    {"from_address", r->Str(4)}, {"has_password", r->Bool(5)}};
}

}  // namespace webhook
