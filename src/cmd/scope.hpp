// The run's tag scope as an SQL condition (see auth/scope.hpp).
#pragma once

#include <string_view>

#include "auth/scope.hpp"

namespace cmd {

using auth::Condition;

// `alias` names the table `servers` in the caller's query ("s" or
// "servers"; never outside input).
Condition scopeCond(std::string_view alias);

// The same for a role and scope other than the run's own (the scheduler
// acting for the author of a stored request).
Condition scopeCondFor(std::string_view role, std::string_view scope, std::string_view alias);

}  // namespace cmd
