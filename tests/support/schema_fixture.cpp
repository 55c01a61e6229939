#include "schema_fixture.hpp"

#include "core/dbmigrate/dbmigrate.hpp"
#include "schema/schema.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace testing_support {

void ApplySchema() {
  store::Db db = store::OpenForMigration();
  store::MigrationConn conn(db);
  dbmigrate::Apply(conn, store::MigrateLock, dbmigrate::Load(schema::Files(), "migrations"));
}

}  // namespace testing_support
