// Creating and upgrading the schema from the built-in migration files.
#pragma once

#include "core/dbmigrate/dbmigrate.hpp"
#include "store/store.hpp"

namespace store {

inline constexpr const char* MigrateLock = "tavrion_migrate";

// The migration runner's view of a connection (made by OpenForMigration,
// which allows several statements in one text).
class MigrationConn : public dbmigrate::Conn {
 public:
  explicit MigrationConn(Db& db) : db_(db) {}
  void Exec(std::string_view sql, const std::vector<Value>& args) override;
  std::vector<std::optional<std::string>> Column(std::string_view sql, const std::vector<Value>& args) override;
  void ExecScript(std::string_view sql) override;

 private:
  Db& db_;
};

// Applies the built-in migrations that `db` lacks under the lock
// "tavrion_migrate"; a failure is thrown as dbmigrate::Error.
void Migrate(Db& db);

}  // namespace store
