// The servers a customer account sees: its own devices and those an
// administrator assigned to it.
#pragma once

#include <string>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace portal {

struct ServerList {
  std::vector<text::json> items;
  std::string text;  // one "name<TAB>state" line per server
};

// "db_error"/"query_failed" when the query or a row read fails.
ServerList accountServers(store::Db& db, std::string_view accountId, store::Time now);

}  // namespace portal
