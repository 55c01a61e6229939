// `portal profile`, `restart`, `actions`, `passwordRegenerate`, `ownerKeys`:
// the customer's own account.
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/self_service.hpp"

namespace cmd {

namespace {

Action defineProfile(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    json item = portal::profile(portalConnect(), *session);
    PrintSuccess("account", {item}, item["username"].get<std::string>());
  };
}

Action defineRestart(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto server = std::make_shared<std::string>(), unit = std::make_shared<std::string>();
  flags.option("--server", *server, "server name");
  flags.option("--unit", *unit, "unit, like nginx.service");
  return [=] {
    portal::restart(portalConnect(), caller(), *session, *server, *unit, withAccountLock, [](const portal::Queued& q) {
      PrintSuccess("action", {json{{"id", q.id}, {"server", q.server}, {"unit", q.unit}}}, "queued");
    });
  };
}

Action defineActions(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    auto items = portal::actions(portalConnect(), *session);
    PrintSuccess("action", items, std::to_string(items.size()));
  };
}

Action definePasswordRegenerate(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    std::string current = readStdinLines(1)[0];
    std::string password = portal::passwordRegenerate(portalConnect(), caller(), *session, current);
    PrintSuccess("account", {json{{"password", password}}}, "new password: " + password + " (shown once)");
  };
}

Action defineOwnerKeys(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] { PrintSuccess("key", portal::ownerKeys(portalConnect(), *session), ""); };
}

}  // namespace

extern const Node portalProfile{"profile", "Who the session's account is: role, package and limit, second factor",
                                defineProfile, {}, true};
extern const Node portalRestart{"restart", "Restart a service on one of the account's servers (manager role)",
                                defineRestart, {}, true};
extern const Node portalActions{"actions", "The account's latest restart requests and what became of them",
                                defineActions, {}, true};
extern const Node portalPasswordRegenerate{
    "passwordRegenerate",
    "Give the account a new generated password (shown once); the current one (stdin) must be given; other sessions "
    "end",
    definePasswordRegenerate, {}, true};
extern const Node portalOwnerKeys{"ownerKeys", "The keys the account uses to connect as itself on the bastion",
                                  defineOwnerKeys, {}, true};

}  // namespace cmd
