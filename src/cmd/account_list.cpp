#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineAccountList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    std::vector<json> items;
    std::string lines;
    for (const auto& a : accounts::listAccounts(db)) {
      items.push_back(json{{"username", a.username},
                           {"email", a.email},
                           {"state", a.state},
                           {"role", a.role},
                           {"totp_enabled", a.totpEnabled},
                           {"package", a.package},
                           {"max_servers", a.limits.maxServers},
                           {"disk_mb", a.limits.diskMB},
                           {"max_operators", a.limits.maxOperators},
                           {"servers", a.servers}});
      std::string servers;
      for (std::size_t i = 0; i < a.servers.size(); ++i) servers += (i ? "," : "") + a.servers[i];
      if (!lines.empty()) lines += '\n';
      lines += a.username + "\t" + a.email + "\t" + servers;
    }
    PrintSuccess("account", items, lines);
  };
}

}  // namespace

extern const Node accountList{"list", "List the customer accounts with the servers they can see", defineAccountList};

}  // namespace cmd
