// The second-factor check for the commands (see auth/totp_check.hpp).
#pragma once

#include "auth/totp_check.hpp"

namespace cmd {
using auth::checkTOTP;
using auth::checkTOTPFor;
}  // namespace cmd
