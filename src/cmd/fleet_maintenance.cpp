#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"

namespace cmd {

namespace {

struct FleetMaintenanceFlags {
  std::string name;
  bool enabled = false;
};

void runFleetMaintenance(const FleetMaintenanceFlags& f) {
  store::Db db = openFleetDb();
  fleet::setMaintenance(db, f.name, f.enabled, fleetScope(), fleetAudit());
  PrintSuccess("server", {json{{"name", f.name}, {"maintenance", f.enabled}}},
               std::string("maintenance ") + (f.enabled ? "on" : "off"));
}

Action defineFleetMaintenance(FlagSet& flags) {
  auto f = std::make_shared<FleetMaintenanceFlags>();
  flags.option("--name", f->name, "server name");
  flags.flag("--enabled", f->enabled, "true to enter maintenance");
  return [f] { runFleetMaintenance(*f); };
}

}  // namespace

extern const Node fleetMaintenanceCommand{
    "maintenance", "Put a server in or out of maintenance: it raises no alert meanwhile", defineFleetMaintenance, {}, false, operators};

}  // namespace cmd
