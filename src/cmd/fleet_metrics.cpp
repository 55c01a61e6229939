#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/forecast.hpp"

namespace cmd {

namespace {

struct FleetMetricsFlags {
  std::string name;
  int64_t hours = 24;
};

void runFleetMetrics(const FleetMetricsFlags& f) {
  if (f.hours < 1 || f.hours > fleet::maxMetricHours)
    throw ValidationError("invalid_hours", "--hours must be between 1 and 168");
  store::Db db = openFleetDb();
  PrintSuccess("point", fleet::serverMetrics(db, f.name, f.hours, fleetScope()), "");
}

Action defineFleetMetrics(FlagSet& flags) {
  auto f = std::make_shared<FleetMetricsFlags>();
  flags.option("--name", f->name, "server name");
  flags.option("--hours", f->hours, "window in hours (1-168)");
  return [f] { runFleetMetrics(*f); };
}

}  // namespace

extern const Node fleetMetricsCommand{
    "metrics",
    "The metric points of a server over the last --hours (1-168), averaged into about 120 buckets for charts",
    defineFleetMetrics,
    {},
    false,
    readers};

}  // namespace cmd
