#include <memory>

#include "cmd/commands.hpp"
#include "cmd/datetime.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/host_audit.hpp"

namespace cmd {

void datetimeSetTime(const systemclock::Clock& clock, const std::string& datetime) {
  if (!systemclock::ValidDateTime(datetime))
    throw ValidationError("invalid_datetime", "--datetime must look like \"2026-09-17 18:00:00\"");
  systemclock::Status s;
  try {
    s = clock.Get();
    // The synchronisation would put the clock straight back.
    if (s.NTP) throw ValidationError("ntp_enabled", "NTP sync is on: turn it off first");
    clock.SetTime(datetime);
    s = clock.Get();
  } catch (const systemclock::Error& e) {
    throw timedatectlFailed(e);
  }
  auditIfReachable("datetime.setTime", datetime, "");
  PrintSuccess("datetime", {json{{"time", s.Time}, {"timezone", s.Timezone}}}, "clock set to " + s.Time);
}

namespace {
Action defineSetTime(FlagSet& flags) {
  auto datetime = std::make_shared<std::string>();
  flags.option("--datetime", *datetime, "new date and time, \"YYYY-MM-DD HH:MM:SS\"");
  return [=] { datetimeSetTime(systemclock::Clock(), *datetime); };
}
}  // namespace

extern const Node datetimeSetTimeCommand{
    "setTime", "Set the server's clock by hand (refused while NTP is on: it would correct it straight back)",
    defineSetTime};

}  // namespace cmd
