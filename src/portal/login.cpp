#include "portal/login.hpp"

#include "audit/journal.hpp"
#include "auth/password.hpp"
#include "auth/totp_check.hpp"
#include "core/apperror/app_error.hpp"
#include "portal/failures.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"

namespace portal {

namespace {

void requireCode(std::string_view code) {
  if (!patterns::Matches(patterns::totpCodeRe(), code))
    throw ValidationError("invalid_code", "the code must be 6 digits");
}

}  // namespace

Opened login(const Connect& connect, const auth::Caller& caller, std::string_view username,
             std::string_view password) {
  if (username.empty() || password.empty())
    throw ValidationError("credentials_required", "a username and a password are required");
  store::Db db = portalOpen(connect);
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT id, password, state, totp IS NOT NULL FROM accounts WHERE username = BINARY ?",
                      {username});
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  // One full comparison in every case, so that an unknown name costs the
  // same time as a known one.
  bool matches = auth::passwordMatches(row ? row->Str(1) : auth::dummyHash(), password);
  auto refuse = [&] {
    audit::record(db, caller, "portal.login.failure", username, "");
    return AppError("unauthorized", "invalid_credentials", "invalid username or password");
  };
  if (!row || !matches || row->Str(2) != "enable") throw refuse();
  std::string accountId = row->Str(0);
  bool verified = !row->Bool(3);
  Opened out;
  try {
    out.token = secret::GenerateAlphanumeric(48);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  out.needsTotp = !verified;
  uint64_t stored;
  try {
    // The session is stored only while the account still holds what was
    // checked: the hash the password matched, the enabled state, the second
    // factor on or off. The account's row is read with a lock, so a change
    // that ends the account's sessions (a reset, a new password, the second
    // factor turned off, the account deleted) either came first, and this
    // stores nothing, or waits for this statement and ends its session with
    // the others.
    stored = db.Exec(
        "INSERT INTO portal_sessions (token_hash, account_id, verified) SELECT ?, id, ? FROM accounts"
        " WHERE id = ? AND BINARY password = ? AND state = 'enable' AND (totp IS NOT NULL) = ? LOCK IN SHARE MODE",
        {secret::Hash(out.token), verified, accountId, row->Str(1), !verified});
  } catch (const std::exception& e) {
    throw dbFailure("insert_failed", e);
  }
  if (stored != 1) throw refuse();
  try {
    db.Exec("DELETE FROM portal_sessions WHERE last_used_at < NOW() - INTERVAL 1 DAY");
  } catch (const std::exception&) {
  }
  // A pending session is recorded when its second factor completes it.
  if (verified) audit::record(db, caller, "portal.login.success", username, "");
  return out;
}

std::string totpVerify(const Connect& connect, const auth::Caller& caller, std::string_view token,
                       std::string_view code, totp::Clock::time_point now) {
  requireCode(code);
  store::Db db = portalOpen(connect);
  Session s = portalSessionAny(db, token);
  if (s.verified) throw AppError("conflict", "already_verified", "this session is already complete");
  try {
    auth::checkTOTPFor(db, "accounts", s.username, code, now);
  } catch (const std::exception&) {
    audit::record(db, caller, "portal.login.failure", s.username, "second factor");
    throw;
  }
  uint64_t changed;
  try {
    changed = db.Exec("UPDATE portal_sessions SET verified = 1 WHERE token_hash = ? AND account_id = ? AND verified = 0",
                      {secret::Hash(token), s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  // The row may have ended (a logout, the account's reset) since the check:
  // only the row this run completed is a login.
  if (changed != 1) refuseSession();
  audit::record(db, caller, "portal.login.success", s.username, "with second factor");
  return s.username;
}

NewSecret totpGenerate(const Connect& connect, std::string_view token) {
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  return newSecret(s.username);
}

NewSecret newSecret(std::string_view label) {
  NewSecret out;
  try {
    out.secret = totp::GenerateSecret();
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  out.otpauthURL = totp::ProvisioningURI(out.secret, label, "tavrion");
  return out;
}

void totpEnable(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view secret,
                std::string_view code, totp::Clock::time_point now) {
  if (secret.empty() || !patterns::Matches(patterns::totpCodeRe(), code))
    throw ValidationError("invalid_code", "a secret and a 6-digit code are required");
  // The secret is taken in any form the check of every later code reads
  // (lower case, groups, padding): a secret that does not decode matches no
  // code. Nothing is stored yet, so neither the brake nor the replay guard
  // applies.
  if (!totp::VerifyStep(secret, code, now))
    throw AppError("unauthorized", "invalid_code", "the code does not match this secret");
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  uint64_t changed;
  try {
    changed = db.Exec(
        "UPDATE accounts SET totp = ?, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
        " WHERE id = ? AND totp IS NULL",
        {secret, s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  if (changed != 1)
    throw AppError("conflict", "totp_already_enabled", "two-factor authentication is already on: turn it off first");
  audit::record(db, caller, "portal.totpEnable", s.username, "");
}

void totpDisable(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view code,
                 totp::Clock::time_point now) {
  requireCode(code);
  store::Db db = portalOpen(connect);
  Session s = portalSession(db, token);
  auth::checkTOTPFor(db, "accounts", s.username, code, now);
  try {
    db.Exec("UPDATE accounts SET totp = NULL, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
            " WHERE id = ?",
            {s.accountId});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  audit::record(db, caller, "portal.totpDisable", s.username, "");
}

}  // namespace portal
