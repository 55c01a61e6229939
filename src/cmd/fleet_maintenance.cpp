#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

struct Flags {
  std::string name;
  bool enabled = false;
};

void run(const Flags& f) {
  store::Db db = openFleetDb();
  fleet::setMaintenance(db, f.name, f.enabled, fleetScope(), fleetAudit());
  PrintSuccess("server", {json{{"name", f.name}, {"maintenance", f.enabled}}},
               std::string("maintenance ") + (f.enabled ? "on" : "off"));
}

Action define(FlagSet& flags) {
  auto f = std::make_shared<Flags>();
  flags.option("--name", f->name, "server name");
  flags.flag("--enabled", f->enabled, "true to enter maintenance");
  return [f] { run(*f); };
}

}  // namespace

extern const Node fleetMaintenanceCommand{
    "maintenance", "Put a server in or out of maintenance: it raises no alert meanwhile", define, {}, false, operators};

}  // namespace cmd
