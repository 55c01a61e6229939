#include <gtest/gtest.h>
#include <unistd.h>

#include "core/dbmigrate/dbmigrate.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "support.hpp"

using dbmigrate::File;
using dbmigrate::Migration;

namespace {

std::string loadError(const std::vector<File>& files) {
  try {
    dbmigrate::Load(files, "migrations");
  } catch (const dbmigrate::Error& e) {
    return e.what();
  }
  return "";
}

TEST(DbMigrateLoad, ReadsTheFolderInNumberOrder) {
  std::vector<File> files = {
      {"migrations/0002_second_step.sql", "CREATE TABLE b (x INT);"},
      {"migrations/notes/README", "sub-folders are skipped"},
      {"migrations/sub/0003_x.sql", "skipped too"},
      {"other/0009_elsewhere.sql", "not in the folder"},
      {"migrations/0001_init.sql", "CREATE TABLE a (x INT);\nCREATE TABLE c (x INT);"},
  };
  auto list = dbmigrate::Load(files, "migrations");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Version, 1);
  EXPECT_EQ(list[0].Name, "init");
  EXPECT_EQ(list[0].SQL, "CREATE TABLE a (x INT);\nCREATE TABLE c (x INT);");
  EXPECT_EQ(list[1].Version, 2);
  EXPECT_EQ(list[1].Name, "second_step");
  EXPECT_TRUE(dbmigrate::Load({}, "migrations").empty());
}

TEST(DbMigrateLoad, RefusesBadNamesAndGaps) {
  const std::string named = " must be named NNNN_name.sql (lowercase, digits, underscores)";
  struct Case {
    std::vector<File> files;
    std::string want;
  } cases[] = {
      {{{"migrations/001_init.sql", ""}}, "migration file \"001_init.sql\"" + named},
      {{{"migrations/0001_Init.sql", ""}}, "migration file \"0001_Init.sql\"" + named},
      {{{"migrations/0001_init.SQL", ""}}, "migration file \"0001_init.SQL\"" + named},
      {{{"migrations/0001_.sql", ""}}, "migration file \"0001_.sql\"" + named},
      {{{"migrations/00001_init.sql", ""}}, "migration file \"00001_init.sql\"" + named},
      {{{"migrations/0001-init.sql", ""}}, "migration file \"0001-init.sql\"" + named},
      {{{"migrations/0001_a.sql", ""}, {"migrations/0002_b.sql", ""}, {"migrations/0004_d.sql", ""}},
       "migration versions must be contiguous from 0001: expected 0003, found 0004_d"},
      {{{"migrations/0002_b.sql", ""}}, "migration versions must be contiguous from 0001: expected 0001, found 0002_b"},
      {{{"migrations/0001_a.sql", ""}, {"migrations/0001_b.sql", ""}},
       "migration versions must be contiguous from 0001: expected 0002, found 0001_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(loadError(c.files), c.want);
  }
}

class DbMigrateApply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("dbmigrate"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override { database->Reset(); }
  static testing_support::TestDatabase* database;

  static std::vector<Migration> three() {
    return {{1, "first", "CREATE TABLE IF NOT EXISTS a (x INT); CREATE TABLE IF NOT EXISTS b (x INT);"},
            {2, "second", "CREATE TABLE IF NOT EXISTS c (x INT);"},
            {3, "third", "INSERT INTO a VALUES (3);"}};
  }
  // Test programs run side by side on one server: a lock name of this
  // program's own keeps the checks on the lock free of the others' runs.
  static const std::string& lockName() {
    static const std::string name = "tavrion_migrate_test_" + testing_support::ProcessTag();
    return name;
  }
  static std::vector<int> run(store::Db& db, const std::vector<Migration>& list, const std::string& lock = lockName(),
                              std::chrono::seconds wait = std::chrono::seconds(60)) {
    store::MigrationConn conn(db);
    return dbmigrate::Apply(conn, lock, list, wait);
  }
  static std::string failure(store::Db& db, const std::vector<Migration>& list, std::vector<int>* applied = nullptr,
                             const std::string& lock = lockName(), std::chrono::seconds wait = std::chrono::seconds(60)) {
    try {
      run(db, list, lock, wait);
    } catch (const dbmigrate::Error& e) {
      if (applied) *applied = e.Applied;
      return e.what();
    }
    return "";
  }
  static int64_t count(store::Db& db, const std::string& sql) { return db.QueryRow(sql)->Int(0); }
  static bool tableExists(store::Db& db, const char* name) {
    return count(db, std::string("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME = '") + name + "'") == 1;
  }
  static bool lockFree(store::Db& db) {
    return db.QueryRow("SELECT IS_FREE_LOCK(?)", {lockName()})->Int(0) == 1;
  }
};
testing_support::TestDatabase* DbMigrateApply::database = nullptr;

TEST_F(DbMigrateApply, AppliesInOrderOnceAndRecords) {
  store::Db db = store::OpenForMigration();
  EXPECT_EQ(run(db, three()), (std::vector<int>{1, 2, 3}));
  auto rows = db.Query("SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Str(1), "second");
  EXPECT_TRUE(rows[2].OptTime(2));
  EXPECT_TRUE(run(db, three()).empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM a"), 1);
  EXPECT_TRUE(lockFree(db));
}

TEST_F(DbMigrateApply, HoldsTheLockOnTheApplyingConnection) {
  store::Db db = store::OpenForMigration();
  std::vector<Migration> list = {
      {1, "probe", "CREATE TABLE probe AS SELECT IS_USED_LOCK('" + lockName() + "') = CONNECTION_ID() AS mine;"}};
  run(db, list);
  EXPECT_EQ(count(db, "SELECT mine FROM probe"), 1);
  EXPECT_TRUE(lockFree(db));
}

TEST_F(DbMigrateApply, RefusesANewerSchema) {
  store::Db db = store::OpenForMigration();
  run(db, three());
  db.Exec("INSERT INTO schema_migrations (version, name) VALUES (4, 'from_a_newer_binary')");
  std::vector<int> applied{99};
  EXPECT_EQ(failure(db, three(), &applied),
            "database is at migration 0004 but this binary only knows 0003: refusing to run an older binary on a "
            "newer schema");
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM a"), 1);
  EXPECT_TRUE(lockFree(db));
}

TEST_F(DbMigrateApply, AppliesAVersionMissingBelowTheHighest) {
  store::Db db = store::OpenForMigration();
  run(db, three());
  db.Exec("DELETE FROM schema_migrations WHERE version = 2");
  db.Exec("DROP TABLE c");
  EXPECT_EQ(run(db, three()), (std::vector<int>{2}));
  EXPECT_TRUE(tableExists(db, "c"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM a"), 1);
}

TEST_F(DbMigrateApply, ABusyLockFailsNamingIt) {
  store::Db other = store::Open();
  store::NamedLock held(other, "tavrion_migrate", 30);  // other test programs migrate too
  ASSERT_TRUE(held.Held());
  store::Db db = store::OpenForMigration();
  EXPECT_EQ(failure(db, three(), nullptr, store::MigrateLock, std::chrono::seconds(1)),
            "another migration is running (lock \"tavrion_migrate\" busy)");
  EXPECT_FALSE(tableExists(db, "a"));
  EXPECT_FALSE(tableExists(db, "schema_migrations"));
}

TEST_F(DbMigrateApply, AFileThatFailsHalfwayIsNotRecordedAndRunsAgain) {
  store::Db db = store::OpenForMigration();
  auto list = three();
  list[1].SQL = "CREATE TABLE IF NOT EXISTS c (x INT); INSERT INTO missing VALUES (1); CREATE TABLE d (x INT);";
  std::vector<int> applied;
  std::string msg = failure(db, list, &applied);
  EXPECT_EQ(msg.rfind("migration 0002_second failed: Error 1146 (42S02): Table '", 0), 0u) << msg;
  EXPECT_NE(msg.find("missing' doesn't exist"), std::string::npos) << msg;
  EXPECT_EQ(applied, (std::vector<int>{1}));
  EXPECT_TRUE(tableExists(db, "c"));
  EXPECT_FALSE(tableExists(db, "d"));
  EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_migrations"), 1);
  EXPECT_TRUE(lockFree(db));
  // The connection is still usable, and the mended file runs whole.
  db.Exec("CREATE TABLE missing (x INT)");
  EXPECT_EQ(run(db, list), (std::vector<int>{2, 3}));
  EXPECT_TRUE(tableExists(db, "d"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM missing"), 1);
}

TEST_F(DbMigrateApply, AFailedRecordStops) {
  store::Db db = store::OpenForMigration();
  auto list = three();
  // The file itself takes its own number: recording it then fails.
  list[1].SQL = "CREATE TABLE IF NOT EXISTS c (x INT); INSERT INTO schema_migrations (version, name) VALUES (2, 'x');";
  std::vector<int> applied;
  std::string msg = failure(db, list, &applied);
  EXPECT_EQ(msg.rfind("recording migration 0002: Error 1062 (23000): Duplicate entry", 0), 0u) << msg;
  EXPECT_EQ(applied, (std::vector<int>{1}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM a"), 0);
}

}  // namespace
