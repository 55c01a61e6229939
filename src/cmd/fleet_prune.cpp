#include "accounts/quota.hpp"
#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "config/config.hpp"
#include "fleet/retention.hpp"

namespace cmd {

namespace {

Action defineFleetPrune(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    fleet::Pruned p = fleet::pruneMetrics(db, store::Now(), [](store::Db& d, const std::string& id) {
      return accounts::purgeAccount(d, id, config::RecordingsDir());
    });
    PrintSuccess("fleet", {json{{"pruned", p.pruned}, {"pruned_for_quota", p.forQuota}}}, "pruned");
  };
}

}  // namespace

extern const Node fleetPruneCommand{"prune", "Drop the metric points older than the retention (7 days)", defineFleetPrune};

}  // namespace cmd
