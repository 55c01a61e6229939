#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/forecast.hpp"

namespace cmd {

namespace {

Action defineFleetForecast(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    fleet::Answer a = fleet::forecastFleet(db, fleetScope(), store::Now());
    PrintSuccess("forecast", a.items, a.text);
  };
}

}  // namespace

extern const Node fleetForecastCommand{
    "forecast", "When each server's disk will be full, from the last seven days (the nearest first)", defineFleetForecast, {}, false,
    readers};

}  // namespace cmd
