#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/schedule.hpp"

namespace cmd {

namespace {

fleet::Requester requester() { return {settings().auditActor, settings().rbacRole, fleetScope()}; }

Action defineSchedule(FlagSet& flags) {
  auto r = std::make_shared<fleet::ScheduleRequest>();
  flags.option("--names", r->names, "comma-separated server names");
  flags.option("--tag", r->tag, "every server with this tag");
  flags.option("--action", r->action, "restart_service or reboot");
  flags.option("--param", r->param, "the unit for restart_service");
  flags.option("--at", r->at, "when, RFC 3339");
  return [r] {
    json item = fleet::scheduleAction(openFleetDb, *r, requester(), store::Now(), fleetAudit());
    PrintSuccess("schedule", {item}, "scheduled");
  };
}

Action defineFleetScheduleList(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    PrintSuccess("schedule", fleet::listSchedules(db, requester()), "");
  };
}

Action defineCancel(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "scheduled action id");
  return [id] {
    store::Db db = openFleetDb();
    fleet::cancelSchedule(db, *id, requester(), fleetAudit());
    PrintSuccess("schedule", {}, "cancelled");
  };
}

}  // namespace

extern const Node fleetActionScheduleCommand{
    "actionSchedule",
    "Ask for an action at a later time (--at, RFC 3339): same targets and actions as actionRequest",
    defineSchedule,
    {},
    false,
    operators};
extern const Node fleetScheduleListCommand{
    "scheduleList", "Scheduled actions: pending ones first, then the latest outcomes (an operator sees their own)",
    defineFleetScheduleList,     {},
    false,          operators};
extern const Node fleetScheduleCancelCommand{
    "scheduleCancel", "Cancel a pending scheduled action (its author, or an administrator)", defineCancel, {}, false,
    operators};

}  // namespace cmd
