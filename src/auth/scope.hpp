// The SQL condition that limits a server query to a caller's tag scope.
#pragma once

#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "store/store.hpp"

namespace auth {

struct Condition {
  std::string sql;       // with "?" placeholders
  store::Params values;  // for them, in order
};

// `alias` names the table `servers` in the caller's query ("s" or
// "servers"; never outside input). Everything for the role admin or an
// empty scope; otherwise the servers carrying at least one scope tag.
Condition scopeCond(const Caller& caller, std::string_view alias);

}  // namespace auth
