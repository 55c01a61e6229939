#include "cmd/account.hpp"

#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "sysuser/sysuser.hpp"

namespace cmd {

accounts::SystemUsers systemUsers() {
  sysuser::Host host = sysuser::RealHost();
  return accounts::SystemUsers{
      [host](const std::string& a) { sysuser::Create(host, config::Root(), a); },
      [host](const std::string& a) { sysuser::Delete(host, config::Root(), a); },
      [host](const std::string& a) { return sysuser::Exists(host, a); },
  };
}

extern const Node accountCreate, accountDelete, accountEnsureSystem, accountList, accountAssign, accountSetPackage,
    accountSetRole, accountResetPassword, accountTotpReset;

namespace {
const Node* const accountChildren[] = {&accountCreate,     &accountDelete,  &accountEnsureSystem,
                                &accountList,       &accountAssign,  &accountSetPackage,
                                &accountSetRole,    &accountResetPassword, &accountTotpReset};
}  // namespace

const Node accountGroup{"account", "Manage the customer accounts (administrator only)", nullptr, accountChildren, false,
                        adminApp};

}  // namespace cmd
