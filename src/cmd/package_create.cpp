#include <memory>

#include "accounts/packages.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action definePackageCreate(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  auto limits = std::make_shared<accounts::Limits>();
  flags.option("--name", *name, "package name");
  flags.option("--max-servers", limits->maxServers, "servers per account (0 = no limit)");
  flags.option("--disk-mb", limits->diskMB, "disk of the account in MB (0 = no quota)");
  flags.option("--max-operators", limits->maxOperators, "operators the account may create (0 = no limit)");
  return [=] {
    accounts::checkPackageName(*name);
    accounts::checkPackageLimits(*limits);
    store::Db db = openDatabase();
    auto p = accounts::createPackage(db, caller(), *name, *limits);
    PrintSuccess("package",
                 {json{{"id", p.id},
                       {"name", p.name},
                       {"max_servers", p.limits.maxServers},
                       {"disk_mb", p.limits.diskMB},
                       {"max_operators", p.limits.maxOperators}}},
                 "package " + text::Quote(p.name) + " created");
  };
}

}  // namespace

extern const Node packageCreate{"create", "Create a package", definePackageCreate};

}  // namespace cmd
