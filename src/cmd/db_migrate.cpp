#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace cmd {

extern const Node dbMigrateCommand;

namespace {

Action define(CLI::App&) {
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
    PrintSuccess("db", {json{{"system_warnings", warnings}}}, "schema up to date");
  };
}

}  // namespace

const Node dbMigrateCommand{"migrate", "Create any missing table and bring the schema up to date (idempotent)", define};

}  // namespace cmd
