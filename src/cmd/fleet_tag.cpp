#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

struct FleetTagFlags {
  std::string name, tags;
};

void runFleetTag(const FleetTagFlags& f) {
  fleet::parseTags(f.tags);  // refused before the database is opened
  store::Db db = openFleetDb();
  std::vector<std::string> pieces = fleet::tagServer(db, f.name, f.tags, fleetScope(), fleetAudit());
  PrintSuccess("server", {json{{"name", f.name}, {"tags", pieces}}}, "tags updated");
}

Action defineFleetTag(FlagSet& flags) {
  auto f = std::make_shared<FleetTagFlags>();
  flags.option("--name", f->name, "server name");
  flags.option("--tags", f->tags, "comma-separated tags");
  return [f] { runFleetTag(*f); };
}

}  // namespace

extern const Node fleetTagCommand{
    "tag", "Replace the tags of a server (--tags=prod,eu; empty removes all)", defineFleetTag, {}, false, operators};

}  // namespace cmd
