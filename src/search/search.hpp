// The administrators' search box: servers, open alerts, operators,
// customer accounts and bastion sessions found by a piece of text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace search {

using json = text::json;

// Safe inside a LIKE pattern whose escape character is the backslash.
std::string likeEscape(std::string_view s);

// Who searches: an administrator (or a run without a role) sees all five
// kinds; anyone else only servers and alerts, within `scopeCond` (for the
// servers alias "s") and its values.
struct Searcher {
  bool admin = true;
  std::string scopeCond = "1 = 1";
  store::Params scopeArgs;
};

// The kinds searched, in the order the text lines name them.
using Found = std::vector<std::pair<std::string, std::vector<json>>>;

// `q` as typed: trimmed, then checked (before any database work) against
// the search text rule. At most 10 rows of each kind.
std::string checkQuery(std::string_view q);
Found run(store::Db& db, const std::string& text, const Searcher& who);

// "server: 2" and so on, one line per kind searched.
std::string summary(const Found& found);

}  // namespace search
