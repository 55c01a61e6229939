#include "cmd/commands.hpp"
#include "cmd/datetime.hpp"
#include "cmd/frame.hpp"

namespace cmd {

void datetimeGet(const systemclock::Clock& clock) {
  systemclock::Status s;
  try {
    s = clock.Get();
  } catch (const systemclock::Error& e) {
    throw timedatectlFailed(e);
  }
  json item = {{"timezone", s.Timezone}, {"time", s.Time}, {"ntp", s.NTP}, {"ntp_synchronized", s.NTPSynchronized}};
  PrintSuccess("datetime", {item}, s.Time + " (" + s.Timezone + ")");
}

namespace {
Action defineDatetimeGet(FlagSet&) {
  return [] { datetimeGet(systemclock::Clock()); };
}
}  // namespace

extern const Node datetimeGetCommand{"get", "Show the server's date, time, time zone and NTP status", defineDatetimeGet};

}  // namespace cmd
