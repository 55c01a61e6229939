#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"
#include "core/text/text.hpp"
#include "panelcron/panelcron.hpp"

namespace cmd {

namespace {

struct PanelCronUpdateFlags {
  std::string name, schedule, command;
  Flag scheduleOpt;
  Flag commandOpt;
};

Action definePanelCronUpdate(FlagSet& flags) {
  auto f = std::make_shared<PanelCronUpdateFlags>();
  flags.option("--name", f->name, "task name");
  f->scheduleOpt = flags.option("--schedule", f->schedule, "new cron schedule");
  f->commandOpt = flags.option("--command", f->command, "new tavrion command");
  return [f] {
    const bool hasSchedule = f->scheduleOpt.given(), hasCommand = f->commandOpt.given();
    if (!hasSchedule && !hasCommand) throw ValidationError("nothing_to_update", "give --schedule and/or --command");
    if (hasSchedule && !panelcron::ValidSchedule(f->schedule))
      throw ValidationError("invalid_schedule",
                            "--schedule must be 5 cron fields of digits and * / , - , e.g. \"0 6 * * *\"");
    if (hasCommand)
      if (auto why = panelcron::ValidCommand(f->command)) throw ValidationError("invalid_command", *why);
    store::Db db = openDatabase();
    auto lock = lockPanelCron(db);
    std::string id = panelCronJob(db, f->name);
    store::Row row = panelCronRow(db, id);
    auto set = [&](const std::string& schedule, const std::string& command) {
      db.Exec("UPDATE panel_cron SET schedule = ?, command = ? WHERE id = ?", {schedule, command, id});
    };
    changePanelCron(
        db,
        [&] {
          try {
            set(hasSchedule ? f->schedule : row.Str("schedule"), hasCommand ? f->command : row.Str("command"));
          } catch (const std::exception& e) {
            throw dbError("update_failed", e);
          }
        },
        [&] { set(row.Str("schedule"), row.Str("command")); },
        [&] { audit(db, "panelCron.update", f->name, f->schedule + " " + f->command); });
    PrintSuccess(panelCronResource, {json{{"name", f->name}}}, "task " + text::Quote(f->name) + " updated");
  };
}

}  // namespace

extern const Node panelCronUpdate{"update", "Change a task's schedule and/or command", definePanelCronUpdate};

}  // namespace cmd
