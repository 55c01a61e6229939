#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/datetime.hpp"

namespace cmd {

AppError timedatectlFailed(const std::exception& e) { return AppError("system_error", "timedatectl_failed", e.what()); }

extern const Node datetimeGetCommand, datetimeSetNtpCommand, datetimeSetTimeCommand, datetimeSetTimezoneCommand,
    datetimeTimezonesCommand;

namespace {
const Node* const datetimeChildren[] = {&datetimeGetCommand, &datetimeSetNtpCommand, &datetimeSetTimeCommand,
                                &datetimeSetTimezoneCommand, &datetimeTimezonesCommand};
}  // namespace

const Node datetimeGroup{
    "datetime", "The server's date, time, time zone and NTP synchronisation", nullptr, datetimeChildren, false, adminApp};

}  // namespace cmd
