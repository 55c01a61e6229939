#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/operator_keys.hpp"

namespace cmd {

namespace {

Action definePortalOperatorKeysKeyAdd(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto op = operatorFlag(flags);
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "key name");
  return [=] {
    auto lines = readStdinLines(2);
    portal::operatorKeyAdd(portalConnect(), withAccountLock, caller(), *session, *op, *name, lines[0], lines[1],
                           [](const portal::KeyAdded& k) {
                             PrintSuccess("operator_key", {json{{"name", k.name}, {"fingerprint", k.fingerprint}}},
                                          "key added: " + k.fingerprint);
                           });
  };
}

Action definePortalOperatorKeysKeyDelete(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto op = operatorFlag(flags);
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "key id");
  return [=] {
    portal::operatorKeyDelete(portalConnect(), caller(), *session, *op, *id);
    PrintSuccess("operator_key", {}, "key removed");
  };
}

Action definePortalOperatorKeysTotpReset(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto op = operatorFlag(flags);
  return [=] {
    std::string code = readStdinLines(1)[0];
    portal::OperatorSecret s = portal::operatorTotpReset(portalConnect(), caller(), *session, *op, code);
    PrintSuccess("operator", {portal::secretItem(s)}, "new secret");
  };
}

}  // namespace

extern const Node portalOperatorKeyAdd{"operatorKeyAdd",
                                       "Add a public key (stdin) to an operator of the session's account",
                                       definePortalOperatorKeysKeyAdd, {}, true};
extern const Node portalOperatorKeyDelete{
    "operatorKeyDelete", "Remove a key of an operator (the sessions it opened end within 30 seconds)",
    definePortalOperatorKeysKeyDelete, {}, true};
extern const Node portalOperatorTotpReset{"operatorTotpReset", "Give an operator a new TOTP secret (shown once)",
                                          definePortalOperatorKeysTotpReset, {}, true};

}  // namespace cmd
