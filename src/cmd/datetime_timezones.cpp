#include "cmd/commands.hpp"
#include "cmd/datetime.hpp"
#include "cmd/frame.hpp"

namespace cmd {

void datetimeTimezones(const systemclock::Clock& clock) {
  std::vector<std::string> zones;
  try {
    zones = clock.Timezones();
  } catch (const systemclock::Error& e) {
    throw timedatectlFailed(e);
  }
  std::vector<json> items;
  items.reserve(zones.size());
  for (auto& z : zones) items.push_back(json{{"name", std::move(z)}});
  PrintSuccess("timezones", items, std::to_string(items.size()) + " time zone(s)");
}

namespace {
Action defineTimezones(FlagSet&) {
  return [] { datetimeTimezones(systemclock::Clock()); };
}
}  // namespace

extern const Node datetimeTimezonesCommand{"timezones", "List the time zone names the server knows", defineTimezones};

}  // namespace cmd
