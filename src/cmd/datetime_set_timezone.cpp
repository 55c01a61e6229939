#include <memory>

#include "cmd/commands.hpp"
#include "cmd/datetime.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/host_audit.hpp"
#include "core/text/text.hpp"

namespace cmd {

void datetimeSetTimezone(const systemclock::Clock& clock, const std::string& timezone) {
  if (timezone.empty()) throw ValidationError("timezone_required", "--timezone is required, e.g. Europe/Paris");
  systemclock::Status s;
  try {
    if (!clock.ValidTimezone(timezone))
      throw ValidationError("invalid_timezone", text::Quote(timezone) + " is not a known time zone");
    clock.SetTimezone(timezone);
    s = clock.Get();
  } catch (const systemclock::Error& e) {
    throw timedatectlFailed(e);
  }
  auditIfReachable("datetime.setTimezone", timezone, "");
  PrintSuccess("datetime", {json{{"timezone", s.Timezone}, {"time", s.Time}}},
               "time zone set to " + text::Quote(s.Timezone));
}

namespace {
Action defineSetTimezone(FlagSet& flags) {
  auto timezone = std::make_shared<std::string>();
  flags.option("--timezone", *timezone, "IANA time zone name, e.g. Europe/Paris");
  return [=] { datetimeSetTimezone(systemclock::Clock(), *timezone); };
}
}  // namespace

extern const Node datetimeSetTimezoneCommand{"setTimezone", "Change the server's time zone", defineSetTimezone};

}  // namespace cmd
