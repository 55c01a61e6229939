#include "auth/totp_check.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "core/apperror/app_error.hpp"

namespace auth {

namespace {

// The identities with a second factor. Table names go into the statements,
// so they come from this list only.
constexpr std::array<std::string_view, 3> totpTables{"users", "accounts", "account_operators"};

std::string_view knownTable(std::string_view table) {
  for (auto t : totpTables)
    if (t == table) return t;
  throw std::invalid_argument("checkTOTPFor: no second factor in table " + std::string(table));
}

AppError dbError(std::string key, const std::exception& e) { return AppError("db_error", std::move(key), e.what()); }

AppError invalidCode() { return AppError("unauthorized", "invalid_code", "invalid code"); }

// No secret, or one of blanks only: the operator has no second factor.
bool noSecret(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

bool usableSecret(const std::string& s) {
  try {
    totp::decodeSecret(s);
    return true;
  } catch (const totp::DecodeError&) {
    return false;
  }
}

}  // namespace

void checkTOTPFor(store::Db& db, std::string_view table, std::string_view username, std::string_view code,
                  totp::Clock::time_point now) {
  const std::string t(knownTable(table));
  // Login names are matched byte for byte, never through the table's
  // case- and accent-insensitive collation.
  std::optional<store::Row> row;
  try {
    row = db.QueryRow(
        "SELECT totp, totp_locked_until IS NOT NULL AND totp_locked_until > NOW() AS locked, totp_last_step"
        " FROM " +
            t + " WHERE username = BINARY ? AND state = 'enable'",
        {username});
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
  // An empty secret is no second factor: it verifies nothing and counts
  // nothing. A stored secret that does not decode verifies nothing either,
  // but each code against it is a failure, under the brake.
  if (!row || noSecret(row->OptStr("totp"))) throw invalidCode();
  if (row->Bool("locked")) throw AppError("unauthorized", "too_many_attempts", "too many wrong codes, try again later");

  int64_t lastStep = row->Int("totp_last_step");
  const std::string& stored = *row->OptStr("totp");
  auto step = usableSecret(stored) ? totp::VerifyStep(stored, code, now) : std::nullopt;
  if (step && *step > lastStep) {
    // Accepted only if no other check took this step (or a later one), or
    // locked the row, since the read above, and only while the identity
    // still has the secret the code was checked against and is enabled: a
    // new secret (which starts the replay guard again) or a disabling that
    // came meanwhile refuses the code.
    uint64_t changed;
    try {
      changed = db.Exec("UPDATE " + t +
                            " SET totp_failures = 0, totp_locked_until = NULL, totp_last_step = ?"
                            " WHERE username = BINARY ? AND totp_last_step < ?"
                            " AND (totp_locked_until IS NULL OR totp_locked_until <= NOW())"
                            " AND BINARY totp = ? AND state = 'enable'",
                        {*step, username, *step, stored});
    } catch (const std::exception& e) {
      throw dbError("update_failed", e);
    }
    if (changed == 1) return;
    throw invalidCode();
  }
  // A wrong or replayed code. The lock is decided from the count before this
  // failure and assigned before the count is reset, in one statement, so
  // concurrent failures are all counted.
  try {
    db.Exec("UPDATE " + t +
                " SET totp_locked_until = IF(totp_failures + 1 >= 5, NOW() + INTERVAL 15 MINUTE, totp_locked_until),"
                " totp_failures = IF(totp_failures + 1 >= 5, 0, totp_failures + 1)"
                " WHERE username = BINARY ?",
            {username});
  } catch (const std::exception& e) {
    throw dbError("update_failed", e);
  }
  throw invalidCode();
}

}  // namespace auth
