// The commands that change an existing account: its servers, package,
// role, password and second factor.
#include <memory>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/user_password.hpp"

namespace cmd {

namespace {

Action defineAccountSettingsAssign(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto servers = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  flags.option("--servers", *servers, "comma-separated server names");
  return [=] {
    store::Db db = openDatabase();
    auto names = accounts::assignServers(db, caller(), *username, *servers);
    PrintSuccess("account", {json{{"username", *username}, {"servers", names}}}, "servers assigned");
  };
}

Action defineSetPackage(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto package = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  flags.option("--package", *package, "package name");
  return [=] {
    store::Db db = openDatabase();
    accounts::setAccountPackage(db, caller(), *username, *package);
    PrintSuccess("account", {json{{"username", *username}, {"package", *package}}}, "package set");
  };
}

Action defineSetRole(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto role = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  flags.option("--role", *role, "viewer or manager");
  return [=] {
    accounts::checkRole(*role);
    store::Db db = openDatabase();
    accounts::setAccountRole(db, caller(), *username, *role);
    PrintSuccess("account", {json{{"username", *username}, {"role", *role}}}, "role set");
  };
}

Action defineResetPassword(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  return [=] {
    NewPassword pw = makePassword();
    store::Db db = openDatabase();
    accounts::resetAccountPassword(db, caller(), *username, pw.hash);
    PrintSuccess("account", {json{{"username", *username}, {"password", pw.plain}}},
                 "new password: " + pw.plain + " (shown once)");
  };
}

Action defineAccountSettingsTotpReset(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  return [=] {
    store::Db db = openDatabase();
    accounts::resetAccountTotp(db, caller(), *username);
    PrintSuccess("account", {}, "second factor turned off");
  };
}

}  // namespace

extern const Node accountAssign{"assign", "Set the servers an account can see (--servers=a,b; empty removes all)",
                                defineAccountSettingsAssign};
extern const Node accountSetPackage{
    "setPackage", "Put an account in a package (which limits how many servers it can be given)", defineSetPackage};
extern const Node accountSetRole{
    "setRole", "viewer (only looks) or manager (may also restart the services its servers accept)", defineSetRole};
extern const Node accountResetPassword{
    "resetPassword", "Generate a new password for an account (shown once) and end its sessions", defineResetPassword};
extern const Node accountTotpReset{"totpReset", "Turn off a customer's second factor (lost phone); their sessions end",
                                   defineAccountSettingsTotpReset};

}  // namespace cmd
