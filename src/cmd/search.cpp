#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "search/search.hpp"

namespace cmd {

namespace {

Action defineSearch(FlagSet& flags) {
  auto q = std::make_shared<std::string>();
  flags.option("--q", *q, "text to look for");
  return [q] {
    std::string text = search::checkQuery(*q);
    store::Db db = openFleetDb();
    Condition scope = scopeCond("s");
    const std::string& role = settings().rbacRole;
    search::Found found =
        search::run(db, text, search::Searcher{role == "admin" || role.empty(), scope.sql, scope.values});
    const std::string summary = search::summary(found);
    ResultGroups groups;
    for (auto& [kind, items] : found) groups.emplace(kind, std::move(items));
    PrintGroups(groups, summary);
  };
}

const Node queryCommand{
    "query", "Search by --q (2-50 characters). A reader or operator only finds what their tag scope shows",
    defineSearch,  {},
    false,   readers};
const Node* const searchChildren[] = {&queryCommand};

}  // namespace

const Node searchGroup{"search", "Find servers, alerts, operators, accounts and sessions by a piece of text",
                       nullptr,  searchChildren,
                       false,    adminApp};

}  // namespace cmd
