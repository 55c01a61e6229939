#include "portal/operator_keys.hpp"

#include "audit/journal.hpp"
#include "bastion/keys.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "portal/checks.hpp"
#include "portal/failures.hpp"
#include "portal/insert.hpp"
#include "portal/owned_operator.hpp"

namespace portal {

void operatorKeyAdd(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                    std::string_view operatorName, std::string_view keyName, std::string_view code,
                    std::string_view keyLine, const std::function<void(const KeyAdded&)>& answer,
                    totp::Clock::time_point now) {
  bastion::ParsedKey key = bastion::checkNewKey(keyName, keyLine);
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorKeyAdd");
  portalPresence(db, caller, s, code, now);
  addOperatorKey(db, locked, caller, s, operatorName, keyName, key, answer);
}

void addOperatorKey(store::Db& db, const Locked& locked, const auth::Caller& caller, const Session& s,
                    std::string_view operatorName, std::string_view keyName, const bastion::ParsedKey& key,
                    const std::function<void(const KeyAdded&)>& answer) {
  locked(s.accountId, [&] {
    std::string id = ownedOperator(db, s.accountId, s.username, operatorName);
    int64_t held;
    try {
      held = db.QueryRow("SELECT COUNT(*) FROM account_operator_keys WHERE operator_id = ?", {id})->Int(0);
    } catch (const std::exception& e) {
      throw dbFailure("query_failed", e);
    }
    if (held >= bastion::maxKeysPerOperator) bastion::refuseTooManyKeys();
    insertOrConflict(db,
                     "INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint)"
                     " VALUES (?, ?, ?, ?, ?)",
                     {secret::NewUUID(), id, keyName, key.line, key.fingerprint}, "operator_key_already_exists",
                     "this key or this name is already used");
    audit::record(db, caller, "portal.operatorKeyAdd", operatorLogin(s.username, operatorName),
                  std::string(keyName) + " " + key.fingerprint);
    answer(KeyAdded{std::string(keyName), key.fingerprint});
  });
}

void operatorKeyDelete(const Connect& connect, const auth::Caller& caller, std::string_view token,
                       std::string_view operatorName, std::string_view keyId) {
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorKeyDelete");
  std::string id = ownedOperator(db, s.accountId, s.username, operatorName);
  uint64_t removed;
  try {
    removed = db.Exec("DELETE FROM account_operator_keys WHERE id = ? AND operator_id = ?", {keyId, id});
  } catch (const std::exception& e) {
    throw dbFailure("delete_failed", e);
  }
  if (removed == 0) throw NotFound("key_not_found", "no such key");
  audit::record(db, caller, "portal.operatorKeyDelete", operatorLogin(s.username, operatorName), keyId);
}

OperatorSecret operatorTotpReset(const Connect& connect, const auth::Caller& caller, std::string_view token,
                                 std::string_view operatorName, std::string_view code, totp::Clock::time_point now) {
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "operatorTotpReset");
  portalPresence(db, caller, s, code, now);
  std::string id = ownedOperator(db, s.accountId, s.username, operatorName);
  OperatorSecret out = newOperatorSecret(s.username, operatorName);
  try {
    // The old secret stops working at once, and a locked check is freed.
    db.Exec("UPDATE account_operators SET totp = ?, totp_failures = 0, totp_locked_until = NULL, totp_last_step = 0"
            " WHERE id = ?",
            {out.secret, id});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  audit::record(db, caller, "portal.operatorTotpReset", out.login, "");
  return out;
}

}  // namespace portal
