#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "core/text/text.hpp"
#include "portal/operators.hpp"

namespace cmd {

namespace {

Action definePortalOperatorsCreate(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = operatorFlag(flags);
  return [=] {
    std::string code = readStdinLines(1)[0];
    portal::operatorCreate(portalConnect(), withAccountLock, caller(), *session, *name, code,
                           [](const portal::OperatorSecret& o) {
                             PrintSuccess("operator", {portal::secretItem(o)},
                                          "operator " + text::Quote(o.name) + " created");
                           });
  };
}

Action definePortalOperatorsList(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    PrintSuccess("operator", portal::operatorList(db, s), "");
  };
}

Action definePortalOperatorsDelete(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = operatorFlag(flags);
  return [=] {
    portal::operatorDelete(portalConnect(), caller(), *session, *name);
    PrintSuccess("operator", {}, "operator deleted");
  };
}

Action definePortalOperatorsState(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = operatorFlag(flags);
  auto state = std::make_shared<std::string>();
  flags.option("--state", *state, "enable or disable");
  return [=] {
    portal::operatorState(portalConnect(), caller(), *session, *name, *state);
    PrintSuccess("operator", {json{{"name", *name}, {"state", *state}}}, *state);
  };
}

Action definePortalOperatorsAssign(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = operatorFlag(flags);
  auto devices = std::make_shared<std::string>();
  flags.option("--devices", *devices, "device names, comma-separated");
  return [=] {
    auto set = portal::operatorAssign(portalConnect(), caller(), *session, *name, *devices);
    PrintSuccess("operator", {json{{"name", *name}, {"devices", set}}}, "devices set");
  };
}

}  // namespace

extern const Node portalOperatorCreate{"operatorCreate",
                                       "Create an operator of the session's account; its TOTP secret is shown once",
                                       definePortalOperatorsCreate, {}, true};
extern const Node portalOperatorList{"operatorList", "The operators of the session's account, their keys and devices",
                                     definePortalOperatorsList, {}, true};
extern const Node portalOperatorDelete{
    "operatorDelete", "Delete an operator of the session's account (its sessions end within 30 seconds)",
    definePortalOperatorsDelete, {}, true};
extern const Node portalOperatorState{
    "operatorState", "Enable or disable an operator (a disabled one is refused at once and its sessions end)",
    definePortalOperatorsState, {}, true};
extern const Node portalOperatorAssign{"operatorAssign", "Set the devices of an operator (--devices=a,b; empty for none)",
                                       definePortalOperatorsAssign, {}, true};

}  // namespace cmd
