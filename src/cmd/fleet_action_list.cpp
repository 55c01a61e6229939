#include <CLI/CLI.hpp>

#include <memory>

#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/actions.hpp"

namespace cmd {

namespace {

void run(const std::string& name) {
  store::Db db = openFleetDb();
  PrintSuccess("action", fleet::listActions(db, name, fleetScope()), "");
}

Action define(CLI::App& app) {
  auto name = std::make_shared<std::string>();
  app.add_option("--name", *name, "only this server");
  return [name] { run(*name); };
}

}  // namespace

extern const Node fleetActionListCommand{
    "actionList", "The latest actions asked of the servers, newest first (--name for one server)", define, {}, false,
    readers};

}  // namespace cmd
