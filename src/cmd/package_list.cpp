#include "accounts/packages.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action definePackageList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    PrintList("package", accounts::listPackages(db), [](const auto& p) {
      return std::pair{json{{"id", p.id},
                            {"name", p.name},
                            {"created_at", timeValue(p.createdAt)},
                            {"max_servers", p.limits.maxServers},
                            {"disk_mb", p.limits.diskMB},
                            {"max_operators", p.limits.maxOperators},
                            {"effective_servers", p.limits.maxServers},
                            {"effective_disk_mb", p.limits.diskMB},
                            {"effective_operators", p.limits.maxOperators},
                            {"accounts", p.accounts}},
                       p.name + "\t" + p.id};
    });
  };
}

}  // namespace

extern const Node packageList{"list", "List the packages with their limits and how many accounts are in each",
                              definePackageList};

}  // namespace cmd
