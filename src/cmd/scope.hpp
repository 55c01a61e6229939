// The SQL condition that limits a server query to the run's tag scope.
#pragma once

#include <string>
#include <string_view>

#include "store/store.hpp"

namespace cmd {

struct Condition {
  std::string sql;       // with "?" placeholders
  store::Params values;  // for them, in order
};

// `alias` names the table `servers` in the caller's query ("s" or
// "servers"; never outside input). Everything for the role admin or an
// empty scope; otherwise the servers carrying at least one scope tag.
Condition scopeCond(std::string_view alias);

// The same for a role and scope other than the run's own (the scheduler
// acting for the author of a stored request).
Condition scopeCondFor(std::string_view role, std::string_view scope, std::string_view alias);

}  // namespace cmd
