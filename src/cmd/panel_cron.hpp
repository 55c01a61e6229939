// Shared by the `panelCron` commands: the task lookup, the cron file
// rewrite and the displayed form of a task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/frame.hpp"
#include "store/store.hpp"

namespace cmd {

inline constexpr const char* panelCronResource = "panel_cron";

// The id of the task, or "not_found"/"panel_cron_not_found".
std::string panelCronJob(store::Db& db, const std::string& name);

// The whole row of the task (name, schedule, command, state, created_at),
// read again under the lock: "not_found" when another run deleted it
// meanwhile.
store::Row panelCronRow(store::Db& db, const std::string& id);

// panelcron::writersLock held; "unavailable"/"busy" when another run keeps it.
std::unique_ptr<store::NamedLock> lockPanelCron(store::Db& db);

// Under the lock: runs `change` (its statements committed as they run),
// then rewrites the cron file from the committed rows and runs `done` (the
// audit row). When the file could not follow, `undo` puts the rows back and
// the failure is thrown, so the table never shows a change that cron does
// not run; when the new file is in place and only a later step failed, the
// change stands: `done` runs and the failure is thrown after it. A failure
// of `change` leaves the file as it was.
void changePanelCron(store::Db& db, const std::function<void()>& change, const std::function<void()>& undo,
                     const std::function<void()>& done);

// Rewrites the cron file from the table; a failure is
// "system_error"/"panel_cron_sync_failed". Rows left out are warned about
// on standard error.
void syncPanelCron(store::Db& db);

// `Binary`, a blank and the stored command; the task's log file.
std::string panelCronDisplay(const std::string& command);
std::string panelCronLog(const std::string& name);

}  // namespace cmd
