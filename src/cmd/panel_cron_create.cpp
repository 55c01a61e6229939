#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "panelcron/panelcron.hpp"

namespace cmd {

namespace {

struct PanelCronCreateFlags {
  std::string name, schedule, command;
};

Action definePanelCronCreate(FlagSet& flags) {
  auto f = std::make_shared<PanelCronCreateFlags>();
  flags.option("--name", f->name, "task name");
  flags.option("--schedule", f->schedule, "cron schedule, e.g. \"0 6 * * *\"");
  flags.option("--command", f->command, "the tavrion command, e.g. \"backup database create --keep=7\"");
  return [f] {
    if (!panelcron::ValidName(f->name))
      throw ValidationError("invalid_name",
                            "--name: lowercase letters, digits and hyphens, starting with a letter (50 max); it also "
                            "names the task's log");
    if (!panelcron::ValidSchedule(f->schedule))
      throw ValidationError("invalid_schedule",
                            "--schedule must be 5 cron fields of digits and * / , - , e.g. \"0 6 * * *\"");
    if (auto why = panelcron::ValidCommand(f->command)) throw ValidationError("invalid_command", *why);
    store::Db db = openDatabase();
    auto lock = lockPanelCron(db);
    std::string id = secret::NewUUID();
    changePanelCron(
        db,
        [&] {
          try {
            db.Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, ?, ?, ?)",
                    {id, f->name, f->schedule, f->command});
          } catch (const std::exception& e) {
            throw asDuplicate(e, "panel_cron_already_exists", "a task with this name already exists");
          }
        },
        [&] { db.Exec("DELETE FROM panel_cron WHERE id = ?", {id}); },
        [&] { audit(db, "panelCron.create", f->name, f->schedule + " " + f->command); });
    PrintSuccess(panelCronResource,
                 {json{{"id", id},
                       {"name", f->name},
                       {"schedule", f->schedule},
                       {"command", panelCronDisplay(f->command)},
                       {"log", panelCronLog(f->name)},
                       {"state", "enable"}}},
                 "task " + text::Quote(f->name) + " scheduled");
  };
}

}  // namespace

extern const Node panelCronCreate{
    "create", "Schedule a new task: an administration command of tavrion, plain words and --flag=value", definePanelCronCreate};

}  // namespace cmd
