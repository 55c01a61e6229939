#include <CLI/CLI.hpp>

#include <memory>

#include "cmd/commands.hpp"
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

Action define(CLI::App& app) {
  auto f = std::make_shared<Flags>();
  app.add_option("--name", f->name, "server name");
  app.add_option("--tags", f->tags, "comma-separated tags");
  return [f] { run(*f); };
}

}  // namespace

extern const Node fleetTagCommand{
    "tag", "Replace the tags of a server (--tags=prod,eu; empty removes all)", define, {}, false, operators};

}  // namespace cmd
