#include <time.h>

#include <ctime>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/report.hpp"

namespace cmd {

namespace {

// The panel host's own date: the summary is once per local day.
std::string localDate(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

Action defineFleetReport(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    store::Time now = store::Now();
    json item = fleet::sendFleetReport(db, now, localDate(std::chrono::system_clock::to_time_t(now)));
    PrintSuccess("fleet", {item}, "report sent");
  };
}

}  // namespace

extern const Node fleetReportCommand{
    "report", "Send the daily summary of the fleet to the administrators (once a day)", defineFleetReport};

}  // namespace cmd
