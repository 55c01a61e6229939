#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

void runFleetList(const std::string& tag) {
  store::Db db = openFleetDb();
  fleet::Listed l = fleet::listServers(db, tag, fleetScope(), store::Now());
  PrintSuccess("server", l.items, l.text);
}

Action defineFleetList(FlagSet& flags) {
  auto tag = std::make_shared<std::string>();
  flags.option("--tag", *tag, "only the servers with this tag");
  return [tag] { runFleetList(*tag); };
}

}  // namespace

extern const Node fleetListCommand{
    "list", "List the servers with their state and last metrics (--tag filters)", defineFleetList, {}, false, readers};

}  // namespace cmd
