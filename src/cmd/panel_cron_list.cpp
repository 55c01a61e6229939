#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"

namespace cmd {

namespace {

Action definePanelCronList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    auto rows = queryRows(db, "SELECT id, name, schedule, command, state FROM panel_cron ORDER BY created_at, name");
    PrintList(panelCronResource, rows, [](const store::Row& r) {
      return std::pair{json{{"id", r.Str("id")},
                            {"name", r.Str("name")},
                            {"schedule", r.Str("schedule")},
                            {"command", panelCronDisplay(r.Str("command"))},
                            {"args", r.Str("command")},
                            {"log", panelCronLog(r.Str("name"))},
                            {"state", r.Str("state")}},
                       r.Str("name") + "\t" + r.Str("schedule") + "\t" + r.Str("command") + "\t" + r.Str("state")};
    });
  };
}

}  // namespace

extern const Node panelCronList{"list", "List the scheduled tasks", definePanelCronList};

}  // namespace cmd
