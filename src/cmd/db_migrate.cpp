#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "panelcron/panelcron.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace cmd {

extern const Node dbMigrateCommand;

namespace {

// Run as root: creates the default scheduled tasks that are new since the
// last run and rewrites their cron file. Neither failure fails the command.
void panelTasks(std::vector<std::string>& warnings) {
  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception&) {
    return;
  }
  // The writers of the cron file take turns (panelcron::writersLock).
  std::optional<store::NamedLock> lock;
  try {
    lock.emplace(*db, panelcron::writersLock, panelcron::writersLockSeconds);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("panel tasks: ") + e.what());
    return;
  }
  if (!lock->Held()) {
    warnings.push_back("panel tasks: another change of the scheduled tasks is running, seed them later");
    return;
  }
  try {
    panelcron::Seed(*db, true);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("panel tasks: ") + e.what());
    return;
  }
  try {
    for (const std::string& w : panelcron::Sync(*db)) warnings.push_back("panel cron file: " + w);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("panel cron file: ") + e.what());
  }
}

Action defineDbMigrate(FlagSet&) {
  return [] {
    store::Db db = [] {
      try {
        return store::OpenForMigration();
      } catch (const std::exception& e) {
        throw connectionFailed(e);
      }
    }();
    try {
      store::Migrate(db);
    } catch (const std::exception& e) {
      throw AppError("db_error", "migrate_failed", e.what());
    }
    db.Close();

    std::vector<std::string> warnings;
    if (::geteuid() == 0) panelTasks(warnings);
    PrintSuccess("db", {json{{"system_warnings", warnings}}}, "schema up to date");
  };
}

}  // namespace

const Node dbMigrateCommand{"migrate", "Create any missing table and bring the schema up to date (idempotent)", defineDbMigrate};

}  // namespace cmd
