#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action definePanelCronDelete(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "task name");
  return [name] {
    store::Db db = openDatabase();
    auto lock = lockPanelCron(db);
    std::string id = panelCronJob(db, *name);
    // The cron file follows the committed rows only: a deletion that did not
    // commit leaves cron's line as it was, and a file that cannot be
    // rewritten puts the row back, so the table never loses a task that cron
    // still runs.
    store::Row row = panelCronRow(db, id);
    changePanelCron(
        db,
        [&] {
          try {
            db.Exec("DELETE FROM panel_cron WHERE id = ?", {id});
          } catch (const std::exception& e) {
            throw dbError("delete_failed", e);
          }
        },
        [&] {
          db.Exec("INSERT INTO panel_cron (id, name, schedule, command, state, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                  {id, row.Str("name"), row.Str("schedule"), row.Str("command"), row.Str("state"),
                   row.OptTime("created_at")});
        },
        [&] { audit(db, "panelCron.delete", *name, ""); });
    PrintSuccess(panelCronResource, {json{{"name", *name}}}, "task " + text::Quote(*name) + " deleted");
  };
}

}  // namespace

extern const Node panelCronDelete{"delete", "Delete a scheduled task", definePanelCronDelete};

}  // namespace cmd
