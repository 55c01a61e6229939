// Brings the test database to the program's schema.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/migrate.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace testing_support {

// Applies every built-in migration to the test database (in process: no
// scheduled tasks are seeded and no cron file is written).
void ApplySchema();

// A suite whose every case starts on a fresh database migrated as `db
// migrate` does it. The suite's SetUpTestSuite makes the database with
// `makeDatabase` and the tag its name starts with.
class MigratedDatabase : public ::testing::Test {
 protected:
  static void makeDatabase(const std::string& tag) { database = new TestDatabase(tag); }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    database->Reset();
    db.emplace(store::OpenForMigration());
    store::Migrate(*db);
  }

  static inline TestDatabase* database = nullptr;
  std::optional<store::Db> db;
};

}  // namespace testing_support
