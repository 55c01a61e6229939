#include "bastion/operators.hpp"
#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/schedule.hpp"

namespace cmd {

namespace {

// The author's rights as the users table holds them now; an operator who is
// gone, or who cannot be looked up, may not run anything.
std::optional<fleet::Rights> currentRights(store::Db& db, const std::string& name) {
  try {
    bastion::Operator op = bastion::loadOperator(db, name);
    std::string scope;
    for (const std::string& t : op.Scope) scope += (scope.empty() ? "" : ",") + t;
    return fleet::Rights{op.Role, scope, op.Enabled};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How a due action acts for its author. Built when the command runs, not at
// the start of every run of the program.
fleet::Acting acting() {
  return {
      [](const std::string& role, const std::string& scope) {
        Condition c = scopeCondFor(role, scope, "s");
        return fleet::Scope{std::move(c.sql), std::move(c.values)};
      },
      [](const std::string& actor) -> fleet::Audit {
        return [actor](store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
          auditAs(db, actor, action, target, detail);
        };
      },
  };
}

Action defineFleetScheduleRun(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    int ran = fleet::runDueSchedules(db, store::Now(), currentRights, acting());
    PrintSuccess("schedule", {json{{"ran", ran}}}, std::to_string(ran) + " run");
  };
}

}  // namespace

extern const Node fleetScheduleRunCommand{"scheduleRun",
                                          "Run the scheduled actions that are due (a planned task, every minute)", defineFleetScheduleRun};

}  // namespace cmd
