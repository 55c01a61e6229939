#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

void runFleetDelete(const std::string& name) {
  store::Db db = openFleetDb();
  fleet::deleteServer(db, name, fleetAudit());
  PrintSuccess("server", {json{{"name", name}}}, "server removed");
}

Action defineFleetDelete(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "server name");
  return [name] { runFleetDelete(*name); };
}

}  // namespace

extern const Node fleetDeleteCommand{"delete", "Remove a server: its token stops working at once", defineFleetDelete};

}  // namespace cmd
