#include <fmt/format.h>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineAccountEnsureSystem(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    auto r = accounts::ensureSystem(db, systemUsers());
    json failed = json::array();
    for (const auto& f : r.failed) failed.push_back(json{{"username", f.username}, {"error", f.error}});
    PrintSuccess("account", {json{{"checked", r.checked}, {"failed", failed}}},
                 fmt::format("{} account(s) checked, {} failed", r.checked, r.failed.size()));
  };
}

}  // namespace

extern const Node accountEnsureSystem{
    "ensureSystem", "Give every customer account its Linux account and home (idempotent; run by the installer)",
    defineAccountEnsureSystem};

}  // namespace cmd
