#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/actions.hpp"

namespace cmd {

namespace {

void runFleetActionList(const std::string& name) {
  store::Db db = openFleetDb();
  PrintSuccess("action", fleet::listActions(db, name, fleetScope()), "");
}

Action defineFleetActionList(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "only this server");
  return [name] { runFleetActionList(*name); };
}

}  // namespace

extern const Node fleetActionListCommand{
    "actionList", "The latest actions asked of the servers, newest first (--name for one server)", defineFleetActionList, {}, false,
    readers};

}  // namespace cmd
