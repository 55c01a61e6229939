#include <CLI/CLI.hpp>

#include <memory>

#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

void run(const std::string& name) {
  store::Db db = openFleetDb();
  fleet::deleteServer(db, name, fleetAudit());
  PrintSuccess("server", {json{{"name", name}}}, "server removed");
}

Action define(CLI::App& app) {
  auto name = std::make_shared<std::string>();
  app.add_option("--name", *name, "server name");
  return [name] { run(*name); };
}

}  // namespace

extern const Node fleetDeleteCommand{"delete", "Remove a server: its token stops working at once", define};

}  // namespace cmd
