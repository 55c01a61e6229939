#include <algorithm>

#include "cmd/api_request.hpp"
#include "cmd/commands.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {

void runApiTokenScopes() {
  auto table = apiAllowed();
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> items;
  for (const auto& [command, actions] : table) items.push_back(json{{"command", command}, {"actions", actions}});
  PrintSuccess("api_scopes", items, "");
}

Action defineApiTokenScopes(FlagSet&) {
  return [] { runApiTokenScopes(); };
}

}  // namespace

extern const Node apiTokenScopesCommand{"scopes", "List every command.action an API token can be scoped to", defineApiTokenScopes};

}  // namespace cmd
