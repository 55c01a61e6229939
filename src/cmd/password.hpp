// Operators' passwords for the commands (see auth/password.hpp).
#pragma once

#include "auth/password.hpp"

namespace cmd {
using auth::bcryptCost;
using auth::dummyHash;
using auth::hashPassword;
using auth::passwordMatches;
}  // namespace cmd
