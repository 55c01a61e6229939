#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/alerts.hpp"

namespace cmd {

namespace {

void runAlertEvaluate() {
  store::Db db = openFleetDb();
  fleet::Evaluation ev = fleet::evaluate(db, store::Now());
  PrintSuccess("alert", {json{{"opened", ev.opened}, {"resolved", ev.resolved}}},
               std::to_string(ev.opened) + " opened, " + std::to_string(ev.resolved) + " resolved");
}

Action defineAlertEvaluate(FlagSet&) {
  return [] { runAlertEvaluate(); };
}

}  // namespace

extern const Node alertEvaluateCommand{
    "evaluate", "Open and resolve alerts from the servers' latest reports (run every minute by a panel task)", defineAlertEvaluate};

}  // namespace cmd
