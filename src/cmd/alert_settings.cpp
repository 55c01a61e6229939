#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/alertcmds.hpp"

namespace cmd {

namespace {

Action defineSettings(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    PrintSuccess("alert_setting", fleet::thresholdItems(db), "");
  };
}

struct SetFlags {
  std::string name, value;
};

Action defineAlertSettingsSet(FlagSet& flags) {
  auto f = std::make_shared<SetFlags>();
  flags.option("--name", f->name, "threshold name");
  flags.option("--value", f->value, "new value");
  return [f] {
    fleet::SetResult r = fleet::setThreshold(openFleetDb, f->name, f->value, fleetAudit());
    PrintSuccess("alert_setting", {r.item}, r.text);
  };
}

}  // namespace

extern const Node alertSettingsCommand{"settings", "Show the alert thresholds", defineSettings, {}, false, readers};
extern const Node alertSetSettingCommand{
    "setSetting", "Change one threshold (--name, --value); an empty value restores the default", defineAlertSettingsSet};

}  // namespace cmd
