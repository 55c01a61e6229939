// Shared by the `account` commands: the run's Linux users of customer
// accounts (`createSystemUser`, `deleteSystemUser`) on the real host.
#pragma once

#include "accounts/account.hpp"

namespace cmd {

accounts::SystemUsers systemUsers();

}  // namespace cmd
