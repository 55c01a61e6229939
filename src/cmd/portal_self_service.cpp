// `portal profile`, `restart`, `actions`, `passwordRegenerate`, `ownerKeys`:
// the customer's own account.
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/self_service.hpp"

namespace cmd {

namespace {

Action defineProfile(CLI::App& app) {
  auto session = sessionFlag(app);
  return [=] {
    json item = portal::profile(portalConnect(), *session);
    PrintSuccess("account", {item}, item["username"].get<std::string>());
  };
}

Action defineRestart(CLI::App& app) {
  auto session = sessionFlag(app);
  auto server = std::make_shared<std::string>(), unit = std::make_shared<std::string>();
  app.add_option("--server", *server, "server name");
  app.add_option("--unit", *unit, "unit, like nginx.service");
  return [=] {
    portal::restart(portalConnect(), caller(), *session, *server, *unit, withAccountLock, [](const portal::Queued& q) {
      PrintSuccess("action", {json{{"id", q.id}, {"server", q.server}, {"unit", q.unit}}}, "queued");
    });
  };
}

Action defineActions(CLI::App& app) {
  auto session = sessionFlag(app);
  return [=] {
    auto items = portal::actions(portalConnect(), *session);
    PrintSuccess("action", items, std::to_string(items.size()));
  };
}

Action definePasswordRegenerate(CLI::App& app) {
  auto session = sessionFlag(app);
  return [=] {
    std::string current = readStdinLines(1)[0];
    std::string password = portal::passwordRegenerate(portalConnect(), caller(), *session, current);
    PrintSuccess("account", {json{{"password", password}}}, "new password: " + password + " (shown once)");
  };
}

Action defineOwnerKeys(CLI::App& app) {
  auto session = sessionFlag(app);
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
