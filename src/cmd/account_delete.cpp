#include <memory>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineAccountDelete(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  return [=] {
    store::Db db = openDatabase();
    auto warning = accounts::deleteAccount(db, caller(), systemUsers(), *username);
    json item{{"username", *username}};
    std::string text = "account deleted";
    if (warning) {
      // The web applications read JSON: the warning is in the item too.
      item["warning"] = "its Linux account was not removed: " + *warning;
      text += " — warning: its Linux account was not removed: " + *warning;
    }
    PrintSuccess("account", {item}, text);
  };
}

}  // namespace

extern const Node accountDelete{"delete", "Delete a customer account and its sessions", defineAccountDelete};

}  // namespace cmd
