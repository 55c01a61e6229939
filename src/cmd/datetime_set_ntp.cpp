#include <memory>

#include "cmd/commands.hpp"
#include "cmd/datetime.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/host_audit.hpp"

namespace cmd {

void datetimeSetNtp(const systemclock::Clock& clock, const std::string& enabled) {
  if (enabled != "true" && enabled != "false")
    throw ValidationError("enabled_required", "--enabled is required and must be \"true\" or \"false\"");
  systemclock::Status s;
  try {
    clock.SetNTP(enabled == "true");
    s = clock.Get();
  } catch (const systemclock::Error& e) {
    throw timedatectlFailed(e);
  }
  auditIfReachable("datetime.setNtp", "ntp", enabled);
  PrintSuccess("datetime", {json{{"ntp", s.NTP}, {"ntp_synchronized", s.NTPSynchronized}}},
               "NTP sync set to " + enabled);
}

namespace {
Action defineSetNtp(FlagSet& flags) {
  auto enabled = std::make_shared<std::string>();
  flags.option("--enabled", *enabled, "\"true\" or \"false\"");
  return [=] { datetimeSetNtp(systemclock::Clock(), *enabled); };
}
}  // namespace

extern const Node datetimeSetNtpCommand{"setNtp", "Turn automatic time sync (NTP) on or off", defineSetNtp};

}  // namespace cmd
