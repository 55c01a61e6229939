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
    std::string id = panelCronJob(db, *name);
    // The row goes only together with the task's cron line: the rewrite
    // reads the deletion inside the transaction, and a failed rewrite rolls
    // it back, so the table never loses a task that cron still runs.
    try {
      store::InTransaction(db, [&] {
        try {
          db.Exec("DELETE FROM panel_cron WHERE id = ?", {id});
        } catch (const std::exception& e) {
          throw dbError("delete_failed", e);
        }
        syncPanelCron(db);
      });
    } catch (const store::DbError& e) {
      throw dbError("delete_failed", e);
    }
    audit(db, "panelCron.delete", *name, "");
    PrintSuccess(panelCronResource, {json{{"name", *name}}}, "task " + text::Quote(*name) + " deleted");
  };
}

}  // namespace

extern const Node panelCronDelete{"delete", "Delete a scheduled task", definePanelCronDelete};

}  // namespace cmd
