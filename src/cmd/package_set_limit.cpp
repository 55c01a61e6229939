#include <memory>

#include "accounts/packages.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action definePackageSetLimit(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  auto limits = std::make_shared<accounts::Limits>();
  flags.option("--name", *name, "package name");
  Flag servers = flags.option("--max-servers", limits->maxServers, "servers per account (0 = no limit)");
  Flag disk = flags.option("--disk-mb", limits->diskMB, "disk of the account in MB (0 = no quota)");
  Flag operators =
      flags.option("--max-operators", limits->maxOperators, "operators the account may create (0 = no limit)");
  return [=] {
    auto given = [](const Flag& o, int64_t v) { return o.given() ? std::optional<int64_t>(v) : std::nullopt; };
    auto s = given(servers, limits->maxServers), d = given(disk, limits->diskMB),
         o = given(operators, limits->maxOperators);
    if (!s && !d && !o)
      throw ValidationError("limit_required", "give --max-servers, --disk-mb or --max-operators");
    store::Db db = openDatabase();
    auto p = accounts::setPackageLimits(db, caller(), *name, s, d, o);
    PrintSuccess("package",
                 {json{{"name", p.name},
                       {"max_servers", p.limits.maxServers},
                       {"disk_mb", p.limits.diskMB},
                       {"max_operators", p.limits.maxOperators}}},
                 "limits set");
  };
}

}  // namespace

extern const Node packageSetLimit{"setLimit", "Change the limits of a package (only the flags given)", definePackageSetLimit};

}  // namespace cmd
