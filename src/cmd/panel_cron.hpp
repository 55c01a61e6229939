// Shared by the `panelCron` commands: the task lookup, the cron file
// rewrite and the displayed form of a task.
#pragma once

#include <string>

#include "cmd/frame.hpp"
#include "store/store.hpp"

namespace cmd {

inline constexpr const char* panelCronResource = "panel_cron";

// The id of the task, or "not_found"/"panel_cron_not_found".
std::string panelCronJob(store::Db& db, const std::string& name);

// Rewrites the cron file from the table; a failure is
// "system_error"/"panel_cron_sync_failed". Rows left out are warned about
// on standard error.
void syncPanelCron(store::Db& db);

// `Binary`, a blank and the stored command; the task's log file.
std::string panelCronDisplay(const std::string& command);
std::string panelCronLog(const std::string& name);

}  // namespace cmd
