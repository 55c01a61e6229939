#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "fleet/alertcmds.hpp"
#include "portal/alerts.hpp"

namespace cmd {

namespace {

Action defineAlerts(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    PrintSuccess("alert", portal::accountAlerts(db, s.accountId), "");
  };
}

Action defineAlertSettings(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    PrintSuccess("alert_setting", fleet::thresholdItems(db, s.accountId), "");
  };
}

Action defineAlertSettingSet(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  flags.option("--name", *name, "threshold name");
  flags.option("--value", *value, "new value");
  return [=] {
    portal::SettingSaved r = portal::alertSettingSet(portalConnect(), caller(), *session, *name, *value);
    PrintSuccess("alert_setting", {r.item}, r.text);
  };
}

}  // namespace

extern const Node portalAlerts{"alerts",
                               "The alerts raised by the account's devices (open ones first, then the latest closed)",
                               defineAlerts, {}, true};
extern const Node portalAlertSettings{
    "alertSettings", "The thresholds applied to the account's devices, with the default and the bounds",
    defineAlertSettings, {}, true};
extern const Node portalAlertSettingSet{
    "alertSettingSet", "Change one threshold of the account (an empty --value restores the default)",
    defineAlertSettingSet, {}, true};

}  // namespace cmd
