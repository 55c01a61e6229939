#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

// `enable` and `disable`: one procedure with the new state.
Action definePanelCronState(FlagSet& flags, std::string state) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "task name");
  return [name, state] {
    store::Db db = openDatabase();
    auto lock = lockPanelCron(db);
    std::string id = panelCronJob(db, *name);
    // The table never shows a task as stopped while cron still starts it,
    // nor as running when cron does not: the file follows the committed row,
    // and a file that cannot be rewritten puts the row's state back.
    store::Row row = panelCronRow(db, id);
    auto set = [&](const std::string& to) { db.Exec("UPDATE panel_cron SET state = ? WHERE id = ?", {to, id}); };
    changePanelCron(
        db,
        [&] {
          try {
            set(state);
          } catch (const std::exception& e) {
            throw dbError("update_failed", e);
          }
        },
        [&] { set(row.Str("state")); }, [&] { audit(db, "panelCron." + state, *name, ""); });
    PrintSuccess(panelCronResource, {json{{"name", *name}, {"state", state}}},
                 "task " + text::Quote(*name) + ": " + state);
  };
}

Action defineEnable(FlagSet& flags) { return definePanelCronState(flags, "enable"); }
Action defineDisable(FlagSet& flags) { return definePanelCronState(flags, "disable"); }

}  // namespace

extern const Node panelCronEnable{"enable", "Run a task again", defineEnable};
extern const Node panelCronDisable{"disable", "Stop running a task without deleting it", defineDisable};

}  // namespace cmd
