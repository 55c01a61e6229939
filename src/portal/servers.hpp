// The servers a customer account sees: its own devices and those an
// administrator assigned to it.
#pragma once

#include <string>
#include <vector>

#include "core/text/list_writer.hpp"
#include "store/store.hpp"

namespace portal {

struct ServerList {
  std::string items;      // the list as JSON text, as the envelope writes it
  std::size_t count = 0;  // its items
  std::string text;       // one "name<TAB>state" line per server
};

// "db_error"/"query_failed" when the query or a row read fails.
ServerList accountServers(store::Db& db, std::string_view accountId, store::Time now);

}  // namespace portal
