#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineOperatorKeyDelete(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto id = std::make_shared<std::string>();
  flags.option("--username", *username, "operator");
  flags.option("--id", *id, "key id");
  return [=] {
    store::Db db = openDatabase();
    uint64_t removed;
    try {
      // Only a key of the named operator.
      removed = db.Exec("DELETE FROM operator_keys WHERE id = ? AND user_id IN (SELECT id FROM users WHERE username = BINARY ?)",
                        {*id, *username});
    } catch (const std::exception& e) {
      throw dbError("delete_failed", e);
    }
    if (removed == 0) throw NotFound("key_not_found", "no such key");
    audit(db, "operatorKey.delete", *username, *id);
    PrintSuccess("operator_key", {}, "key removed");
  };
}

Action defineRevokeAll(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  return [=] {
    store::Db db = openDatabase();
    uint64_t removed;
    try {
      removed = db.Exec("DELETE FROM operator_keys WHERE user_id IN (SELECT id FROM users WHERE username = BINARY ?)",
                        {*username});
    } catch (const std::exception& e) {
      throw dbError("delete_failed", e);
    }
    if (removed == 0) throw NotFound("key_not_found", "this operator has no key");
    std::string n = std::to_string(removed);
    audit(db, "operatorKey.revokeAll", *username, n + " keys");
    PrintSuccess("operator_key", {json{{"removed", removed}}}, n + " keys removed");
  };
}

}  // namespace

extern const Node operatorKeyDelete{"delete", "Remove a key of an operator", defineOperatorKeyDelete, {}, false, ownAccount};
extern const Node operatorKeyRevokeAll{"revokeAll", "Remove all the keys of an operator", defineRevokeAll};

}  // namespace cmd
