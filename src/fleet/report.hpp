// The daily summary of the fleet for the administrators.
#pragma once

#include <string>

#include "fleet/servers.hpp"

namespace fleet {

struct FleetCounts {
  int online = 0, offline = 0, pending = 0, alerts = 0;
};

// Every server's state at `now` (no scope: the summary is the whole fleet)
// and the open alerts; a failed alert count leaves it at 0.
FleetCounts countFleet(store::Db& db, Time now);

// `fleet report`: counts and raises "fleet_report" once per `localDate`
// (the panel host's date, year-month-day). Answers the params as sent,
// with their de-duplication key.
json sendFleetReport(store::Db& db, Time now, const std::string& localDate);

}  // namespace fleet
