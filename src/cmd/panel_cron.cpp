#include "cmd/panel_cron.hpp"

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "core/cut/cut.hpp"
#include "panelcron/panelcron.hpp"

namespace cmd {

std::string panelCronJob(store::Db& db, const std::string& name) {
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT id FROM panel_cron WHERE name = BINARY ?", {name});
  } catch (const std::exception&) {
  }
  if (!row) throw NotFound("panel_cron_not_found", "no scheduled task with that name");
  return row->Str("id");
}

namespace {

AppError panelCronSyncFailed(const std::exception& e) {
  return AppError("system_error", "panel_cron_sync_failed", e.what());
}

void warnSkippedTasks(const std::vector<std::string>& skipped) {
  for (const std::string& w : skipped) writeErr("Warning: " + w + "\n");
}

}  // namespace

void syncPanelCron(store::Db& db) {
  try {
    warnSkippedTasks(panelcron::Sync(db));
  } catch (const std::exception& e) {
    throw panelCronSyncFailed(e);
  }
}

store::Row panelCronRow(store::Db& db, const std::string& id) {
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT name, schedule, command, state, created_at FROM panel_cron WHERE id = ?", {id});
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
  if (!row) throw NotFound("panel_cron_not_found", "no scheduled task with that name");
  return *row;
}

std::unique_ptr<store::NamedLock> lockPanelCron(store::Db& db) {
  return writersLock(db, panelcron::writersLock, panelcron::writersLockSeconds,
                     "another change of the scheduled tasks is running, try again in a moment");
}

void changePanelCron(store::Db& db, const std::function<void()>& change, const std::function<void()>& undo,
                     const std::function<void()>& done) {
  // The row, the file cron reads and the journal line are one step: a
  // shutdown's or a dropped terminal's signal ends the run after it. Only a
  // kill can come between the row and the file; the next change of the
  // tasks writes the file from all the rows again.
  cut::Shield shield;
  change();
  cut::Point("panelcron.row_changed");
  try {
    warnSkippedTasks(panelcron::Sync(db));
  } catch (const panelcron::AfterWriteError& e) {
    done();
    throw panelCronSyncFailed(e);
  } catch (const std::exception& e) {
    try {
      undo();
    } catch (const std::exception&) {
    }
    throw panelCronSyncFailed(e);
  }
  done();
}

std::string panelCronDisplay(const std::string& command) {
  return std::string(panelcron::Binary) + " " + command;
}

std::string panelCronLog(const std::string& name) { return panelcron::LogFile(panelcron::DefaultPaths().LogDir, name); }

extern const Node panelCronCreate, panelCronDelete, panelCronList, panelCronSeed, panelCronEnable, panelCronDisable,
    panelCronUpdate;

namespace {
const Node* const panelCronChildren[] = {&panelCronCreate, &panelCronDelete, &panelCronList,  &panelCronSeed,
                                &panelCronEnable, &panelCronDisable, &panelCronUpdate};
}  // namespace

const Node panelCronGroup{
    "panelCron", "Manage the panel's scheduled tasks (one cron.d file regenerated from the database)",
    nullptr,     panelCronChildren,
    false,       adminApp};

}  // namespace cmd
