// The `datetime` commands over an explicit clock, for the tests; the
// commands themselves pass the host's.
#pragma once

#include <string>

#include "core/apperror/app_error.hpp"
#include "systemclock/systemclock.hpp"

namespace cmd {

void datetimeGet(const systemclock::Clock& clock);
void datetimeSetNtp(const systemclock::Clock& clock, const std::string& enabled);
void datetimeSetTime(const systemclock::Clock& clock, const std::string& datetime);
void datetimeSetTimezone(const systemclock::Clock& clock, const std::string& timezone);
void datetimeTimezones(const systemclock::Clock& clock);

// A failed timedatectl run as "system_error"/"timedatectl_failed".
AppError timedatectlFailed(const std::exception& e);

}  // namespace cmd
