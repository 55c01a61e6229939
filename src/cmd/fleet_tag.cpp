#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

struct Flags {
  std::string name, tags;
};

void run(const Flags& f) {
  fleet::parseTags(f.tags);  // refused before the database is opened
  store::Db db = openFleetDb();
  std::vector<std::string> pieces = fleet::tagServer(db, f.name, f.tags, fleetScope(), fleetAudit());
  PrintSuccess("server", {json{{"name", f.name}, {"tags", pieces}}}, "tags updated");
}

Action define(FlagSet& flags) {
  auto f = std::make_shared<Flags>();
  flags.option("--name", f->name, "server name");
  flags.option("--tags", f->tags, "comma-separated tags");
  return [f] { run(*f); };
}

}  // namespace

extern const Node fleetTagCommand{
    "tag", "Replace the tags of a server (--tags=prod,eu; empty removes all)", define, {}, false, operators};

}  // namespace cmd
