#include "cmd/totp_check.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "cmd/operators.hpp"

namespace cmd {

namespace {

// The identities with a second factor. Table names go into the statements,
// so they come from this list only.
constexpr std::array<std::string_view, 3> totpTables{"users", "accounts", "account_operators"};

std::string_view knownTable(std::string_view table) {
  for (auto t : totpTables)
    if (t == table) return t;
  throw std::invalid_argument("checkTOTPFor: no second factor in table " + std::string(table));
}

AppError invalidCode() { return AppError("unauthorized", "invalid_code", "invalid code"); }

bool usableSecret(const std::optional<std::string>& s) {
  if (!s) return false;
  try {
    totp::decodeSecret(*s);
    return true;
  } catch (const totp::DecodeError&) {
    return false;
  }
}

}  // namespace

void checkTOTPFor(store::Db& db, std::string_view table, std::string_view username, std::string_view code,
                  totp::Clock::time_point now) {
  const std::string t(knownTable(table));
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT totp, totp_locked_until IS NOT NULL AND totp_locked_until > NOW(), totp_last_step"
                      " FROM " + t + " WHERE username = ? AND state = 'enable'",
                      {username});
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
  // An empty or undecodable secret is no second factor: it verifies nothing.
  if (!row || !usableSecret(row->OptStr(0))) throw invalidCode();
  if (row->Bool(1)) throw AppError("unauthorized", "too_many_attempts", "too many wrong codes, try again later");

  int64_t lastStep = row->Int(2);
  auto step = totp::VerifyStep(*row->OptStr(0), code, now);
  if (step && *step > lastStep) {
    // Accepted only if no other check took this step (or a later one), or
    // locked the row, since the read above.
    uint64_t changed;
    try {
      changed = db.Exec("UPDATE " + t +
                            " SET totp_failures = 0, totp_locked_until = NULL, totp_last_step = ?"
                            " WHERE username = ? AND totp_last_step < ?"
                            " AND (totp_locked_until IS NULL OR totp_locked_until <= NOW())",
                        {*step, username, *step});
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
                " WHERE username = ?",
            {username});
  } catch (const std::exception& e) {
    throw dbError("update_failed", e);
  }
  throw invalidCode();
}

}  // namespace cmd
