#include <memory>

#include "bastion/keys.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "core/secret/secret.hpp"

namespace cmd {

namespace {

Action defineOperatorKeyCreate(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>();
  auto key = std::make_shared<std::string>();
  flags.option("--username", *username, "operator");
  flags.option("--name", *name, "a name for the key");
  flags.option("--key", *key, "the public key line");
  return [=] {
    bastion::ParsedKey parsed = bastion::checkNewKey(*name, *key);
    store::Db db = openDatabase();
    std::string id = secret::NewUUID();
    // The count and the insert run in one transaction that first locks the
    // operator's row: two additions to one operator count one after the
    // other, and the limit holds.
    try {
      store::InTransaction(db, [&] {
        std::optional<store::Row> user;
        try {
          user = db.QueryRow("SELECT id FROM users WHERE username = BINARY ? FOR UPDATE", {*username});
        } catch (const std::exception& e) {
          throw dbError("query_failed", e);
        }
        if (!user) throw NotFound("user_not_found", "no such user");
        std::string userID = user->Str("id");
        int64_t held = 0;
        try {
          held = db.QueryRow("SELECT COUNT(*) AS n FROM operator_keys WHERE user_id = ?", {userID})->Int("n");
        } catch (const std::exception& e) {
          // A count that cannot be made is no proof that the limit holds.
          throw dbError("query_failed", e);
        }
        if (held >= bastion::maxKeysPerOperator) bastion::refuseTooManyKeys();
        try {
          db.Exec("INSERT INTO operator_keys (id, user_id, name, public_key, fingerprint) VALUES (?, ?, ?, ?, ?)",
                  {id, userID, *name, parsed.line, parsed.fingerprint});
        } catch (const std::exception& e) {
          throw asDuplicate(e, "operator_key_already_exists", "this key or this name is already used");
        }
      });
    } catch (const store::TxError& e) {
      throw dbError("insert_failed", e);
    }
    audit(db, "operatorKey.create", *username, *name + " " + parsed.fingerprint);
    PrintSuccess("operator_key", {json{{"id", id}, {"name", *name}, {"fingerprint", parsed.fingerprint}}},
                 "key added: " + parsed.fingerprint);
  };
}

}  // namespace

extern const Node operatorKeyCreate{
    "create", "Add a public key to an operator (a plain key: no options)", defineOperatorKeyCreate, {}, false, ownAccount};

}  // namespace cmd
