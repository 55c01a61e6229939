#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/actions.hpp"
#include "fleet/rules.hpp"

namespace cmd {

namespace {

struct FleetActionRequestFlags {
  std::string names, tag, action, param;
};

void runFleetActionRequest(const FleetActionRequestFlags& f) {
  if (!fleet::ValidAction(f.action, f.param))
    throw ValidationError("invalid_action", "unknown action, or a parameter that does not suit it");
  store::Db db = openFleetDb();
  fleet::QueueResult r = fleet::queueActions(
      db, fleet::QueueInput{f.names, f.tag, f.action, f.param, caller().actor, fleetScope()}, fleetAudit());
  PrintSuccess("action", r.items, std::to_string(r.queued.size()) + " queued");
}

Action defineFleetActionRequest(FlagSet& flags) {
  auto f = std::make_shared<FleetActionRequestFlags>();
  flags.option("--names", f->names, "comma-separated server names");
  flags.option("--tag", f->tag, "every server with this tag");
  flags.option("--action", f->action, "restart_service or reboot");
  flags.option("--param", f->param, "the unit for restart_service");
  return [f] { runFleetActionRequest(*f); };
}

}  // namespace

extern const Node fleetActionRequestCommand{
    "actionRequest",
    "Ask the agents of --names (or of every server tagged --tag) to run an action: restart_service "
    "(--param=unit.service) or reboot",
    defineFleetActionRequest,
    {},
    false,
    operators};

}  // namespace cmd
