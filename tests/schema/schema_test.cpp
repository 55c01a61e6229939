#include <gtest/gtest.h>

#include <functional>

#include "core/dbmigrate/dbmigrate.hpp"
#include "schema/schema.hpp"
#include "rollup/rollup.hpp"
#include "rollup_check.hpp"
#include "snapshot.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

std::vector<dbmigrate::Migration> builtIn() { return dbmigrate::Load(schema::Files(), "migrations"); }

std::vector<dbmigrate::Migration> upTo(int last) {
  auto all = builtIn();
  all.resize(static_cast<std::size_t>(last));
  return all;
}

std::vector<int> applyList(store::Db& db, const std::vector<dbmigrate::Migration>& list) {
  store::MigrationConn conn(db);
  return dbmigrate::Apply(conn, store::MigrateLock, list);
}

class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("schema"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override { database->Reset(); }
  static testing_support::TestDatabase* database;
};
testing_support::TestDatabase* SchemaTest::database = nullptr;

TEST_F(SchemaTest, FreshDatabaseGetsTheWholeSchema) {
  auto list = builtIn();
  ASSERT_EQ(list.size(), 29u);
  store::Db db = store::OpenForMigration();
  auto applied = applyList(db, list);
  std::vector<int> all;
  for (int v = 1; v <= 29; ++v) all.push_back(v);
  EXPECT_EQ(applied, all);

  auto rows = db.Query("SELECT version, name FROM schema_migrations ORDER BY version");
  ASSERT_EQ(rows.size(), 29u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Int(0), list[i].Version);
    EXPECT_EQ(rows[i].Str(1), list[i].Name);
  }
  EXPECT_EQ(rows[0].Str(1), "initial");
  EXPECT_EQ(rows[26].Str(1), "operator_key_per_operator");
  EXPECT_EQ(rows[27].Str(1), "server_disk_days");
  EXPECT_EQ(rows[28].Str(1), "names_unique_by_their_bytes");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                        "AND TABLE_NAME <> 'schema_migrations'")
                ->Int(0),
            36);
  EXPECT_EQ(snapshot::Schema(db), snapshot::Fixture("final_schema.txt"));

  // A second run finds everything recorded.
  EXPECT_TRUE(applyList(db, list).empty());
}

TEST_F(SchemaTest, EveryFileRunAgainChangesNothing) {
  store::Db db = store::OpenForMigration();
  auto list = builtIn();
  applyList(db, list);
  // Rows that the data changes of the files look at.
  db.Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('p1', 'sshadmin', 0), ('p2', 'bastion', 1)");
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'acme', 'a@x', 'h')");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'plain', NULL)");
  db.Exec("INSERT INTO bastion_sessions (id, username, server_name, account_id) VALUES "
          "('b1', 'acme-bob', 'acme.web', 'a1'), ('b2', 'alice', 'plain', NULL), ('b3', 'acme-bob', 'gone', 'a9')");
  db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'alice', 'al@x', 'h')");
  std::string schemaBefore = snapshot::Schema(db), rowsBefore = snapshot::Rows(db);
  for (const auto& m : list) {
    SCOPED_TRACE(m.Name);
    db.ExecScript(m.SQL);
    EXPECT_EQ(snapshot::Schema(db), schemaBefore);
    EXPECT_EQ(snapshot::Rows(db), rowsBefore);
  }
}

TEST_F(SchemaTest, EveryPrefixUpgradesToTheSameSchema) {
  std::string want = snapshot::Fixture("final_schema.txt");
  for (int k = 0; k < 29; ++k) {
    SCOPED_TRACE("database left after file " + std::to_string(k));
    database->Reset();
    store::Db db = store::OpenForMigration();
    applyList(db, upTo(k));
    std::vector<int> rest;
    for (int v = k + 1; v <= 29; ++v) rest.push_back(v);
    EXPECT_EQ(applyList(db, builtIn()), rest);
    EXPECT_EQ(snapshot::Schema(db), want);
  }
}

TEST_F(SchemaTest, UpgradeCarriesTheDataChanges) {
  store::Db db = store::OpenForMigration();
  applyList(db, upTo(8));
  // Rows that exist before roles, second-factor sessions and the port rename.
  db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u-old', 'old', 'old@x', 'h')");
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'acme', 'a@x', 'h')");
  db.Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES (REPEAT('a', 64), 'a1')");
  db.Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('p1', 'sshadmin', 0)");

  applyList(db, upTo(24));
  db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u-new', 'new', 'new@x', 'h')");
  db.Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES (REPEAT('b', 64), 'a1')");
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a2', 'beta', 'b@x', 'h')");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'plain', NULL)");
  db.Exec("INSERT INTO bastion_sessions (id, username, server_name) VALUES "
          "('b1', 'acme-bob', 'acme.web'), ('b2', 'alice', 'plain'), ('b3', 'alice', 'deleted')");

  applyList(db, builtIn());
  auto role = [&](const char* id) { return db.QueryRow("SELECT role FROM users WHERE id = ?", {id})->Str(0); };
  EXPECT_EQ(role("u-old"), "admin");
  EXPECT_EQ(role("u-new"), "reader");
  auto verified = [&](char c) {
    return db.QueryRow("SELECT verified FROM portal_sessions WHERE token_hash = REPEAT(?, 64)", {std::string(1, c)})
        ->Int(0);
  };
  EXPECT_EQ(verified('a'), 1);
  EXPECT_EQ(verified('b'), 0);
  EXPECT_EQ(db.QueryRow("SELECT role FROM accounts WHERE id = 'a1'")->Str(0), "viewer");
  EXPECT_EQ(db.QueryRow("SELECT role FROM accounts WHERE id = 'a2'")->Str(0), "manager");
  auto ports = db.Query("SELECT id, name, enabled FROM firewall_ports");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].Str(1), "bastion");
  EXPECT_EQ(ports[0].Int(2), 0);
  auto sessions = db.Query("SELECT id, account_id FROM bastion_sessions ORDER BY id");
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].OptStr(1), std::optional<std::string>("a1"));
  EXPECT_FALSE(sessions[1].OptStr(1));
  EXPECT_FALSE(sessions[2].OptStr(1));

  // The session keeps its account after the device goes.
  db.Exec("DELETE FROM servers WHERE id = 's1'");
  EXPECT_EQ(db.QueryRow("SELECT account_id FROM bastion_sessions WHERE id = 'b1'")->Str(0), "a1");
}

TEST_F(SchemaTest, UpgradeRollsUpThePointsAlreadyStored) {
  store::Db db = store::OpenForMigration();
  applyList(db, upTo(27));
  db.Exec("INSERT INTO servers (id, name) VALUES ('s1', 'web1'), ('s2', 'web2'), ('s3', 'idle')");
  // Three days of points at odd seconds and odd values for two servers.
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, '2026-03-01 00:00:07' + INTERVAL seq * 83 SECOND, 0, 0, 10 + MOD(seq * 7, 23) * 0.71 "
          "FROM servers s JOIN seq_0_to_3122 WHERE s.id IN ('s1', 's2')");
  applyList(db, builtIn());
  EXPECT_EQ(testing_support::RollupDiff(db), "");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_disk_days")->Int(0), 2 * 3);
  auto first = db.QueryRow("SELECT day, hours FROM server_disk_days WHERE server_id = 's1' ORDER BY day LIMIT 1");
  EXPECT_EQ(first->Str(0), "2026-03-01");
  auto hours = rollup::parseHours(first->Str(1));
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->size(), 24u);
  EXPECT_EQ((*hours)[0].hour, 0);
  EXPECT_EQ((*hours)[0].points, 44);  // 00:00:07 to 00:59:36, 83 seconds apart
}

// The names that identify a row are unique by their bytes after the
// upgrade: rows of the old keys (a name in capitals, one with a trailing
// blank) come through as they were, and names that differ from them only
// in capitals or blanks can be stored beside them, each found by its own
// bytes; e-mail addresses are still one whatever their capitals.
TEST_F(SchemaTest, UpgradeMakesTheIdentifyingNamesUniqueByTheirBytes) {
  store::Db db = store::OpenForMigration();
  applyList(db, upTo(28));
  // As the programs before file 0029 left it: their 0019 gave the name the
  // table's collation.
  db.Exec("ALTER TABLE servers MODIFY name VARCHAR(80) NOT NULL");
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a0', 'owner', 'Owner@x', 'h')");
  db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u0', 'admin', 'Admin@x', 'h')");
  using Insert = std::function<void(const std::string& id, const std::string& name)>;
  struct Column {
    const char *table, *column;
    Insert insert;
  };
  const std::vector<Column> columns = {
      {"packages", "name", [&](auto& id, auto& n) { db.Exec("INSERT INTO packages (id, name) VALUES (?, ?)", {id, n}); }},
      {"webhooks", "name",
       [&](auto& id, auto& n) { db.Exec("INSERT INTO webhooks (id, name, event_types) VALUES (?, ?, '')", {id, n}); }},
      {"users", "username",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO users (id, username, email, password) VALUES (?, ?, ?, 'h')", {id, n, id + "@x"});
       }},
      {"accounts", "username",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO accounts (id, username, email, password) VALUES (?, ?, ?, 'h')", {id, n, id + "@x"});
       }},
      {"account_operators", "name",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES (?, 'a0', ?, ?)", {id, n, id});
       }},
      {"account_operators", "username",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES (?, 'a0', ?, ?)", {id, id, n});
       }},
      {"servers", "name", [&](auto& id, auto& n) { db.Exec("INSERT INTO servers (id, name) VALUES (?, ?)", {id, n}); }},
      {"api_tokens", "name",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO api_tokens (id, name, token_hash, scope) VALUES (?, ?, ?, '')", {id, n, id});
       }},
      {"panel_cron", "name",
       [&](auto& id, auto& n) {
         db.Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, ?, '* * * * *', 'x')", {id, n});
       }},
  };
  auto duplicate = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const store::DbError& e) {
      return store::IsDuplicate(e);
    }
    return false;
  };
  // Under the old keys a name and its other spellings were one.
  for (const auto& c : columns) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    std::string t = std::string(c.table).substr(0, 3) + std::string(c.column).substr(0, 2);
    c.insert(t + "-old1", "Gold");
    c.insert(t + "-old2", "silver ");
    EXPECT_TRUE(duplicate([&] { c.insert(t + "-x", "gold"); }));
    EXPECT_TRUE(duplicate([&] { c.insert(t + "-x", "silver"); }));
  }
  const std::string rowsBefore = snapshot::Rows(db);

  EXPECT_EQ(applyList(db, builtIn()), std::vector<int>{29});
  db.Exec("DELETE FROM schema_migrations WHERE version = 29");
  EXPECT_EQ(snapshot::Rows(db), rowsBefore);
  for (const auto& c : columns) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    std::string t = std::string(c.table).substr(0, 3) + std::string(c.column).substr(0, 2);
    std::vector<std::pair<std::string, std::string>> named = {{t + "-old1", "Gold"}, {t + "-old2", "silver "}};
    int n = 0;
    for (const char* name : {"gold", "GOLD", "gold ", "Gold ", "silver", "Silver ", "silver  "}) {
      std::string id = t + "-new" + std::to_string(++n);
      EXPECT_NO_THROW(c.insert(id, name)) << name;
      named.emplace_back(id, name);
    }
    EXPECT_TRUE(duplicate([&] { c.insert(t + "-x", "Gold"); }));
    EXPECT_TRUE(duplicate([&] { c.insert(t + "-x", "silver "); }));
    for (const auto& [id, name] : named)
      for (const char* how : {" = BINARY ?", " = ?"}) {
        auto rows = db.Query(std::string("SELECT id FROM ") + c.table + " WHERE " + c.column + how, {name});
        ASSERT_EQ(rows.size(), 1u) << "[" << name << "]" << how;
        EXPECT_EQ(rows[0].Str(0), id) << "[" << name << "]" << how;
      }
  }
  EXPECT_TRUE(duplicate([&] {
    db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'other', 'admin@X', 'h')");
  }));
  EXPECT_TRUE(duplicate([&] {
    db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'other', 'owner@X', 'h')");
  }));
}

TEST_F(SchemaTest, PortRenameLeavesAnExistingBastionRowAlone) {
  store::Db db = store::OpenForMigration();
  applyList(db, upTo(16));
  db.Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('p1', 'sshadmin', 0), ('p2', 'bastion', 1)");
  applyList(db, builtIn());
  auto ports = db.Query("SELECT id, name, enabled FROM firewall_ports ORDER BY id");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Str(1), "sshadmin");
  EXPECT_EQ(ports[1].Str(1), "bastion");
  EXPECT_EQ(ports[1].Int(2), 1);
}

TEST_F(SchemaTest, ForeignKeysKeepAccountsAndServersConsistent) {
  store::Db db = store::OpenForMigration();
  applyList(db, builtIn());
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'acme', 'a@x', 'h')");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('dev', 'acme.web', 'a1')");
  db.Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES ('o1', 'a1', 'bob', 'acme-bob')");
  db.Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint) "
          "VALUES ('k1', 'o1', 'laptop', 'ssh-ed25519 A', 'SHA256:same')");
  db.Exec("INSERT INTO webhooks (id, name, event_types, account_id) VALUES ('w1', 'acme-hook', 'x', 'a1')");
  db.Exec("INSERT INTO bastion_sessions (id, username, server_name, account_id) VALUES ('b1', 'acme-bob', 'acme.web', 'a1')");

  // The same key: twice for one operator refused, for another account's operator accepted.
  EXPECT_THROW(db.Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint) "
                       "VALUES ('k2', 'o1', 'desk', 'ssh-ed25519 A', 'SHA256:same')"),
               store::DbError);
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a2', 'beta', 'b@x', 'h')");
  db.Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES ('o2', 'a2', 'eve', 'beta-eve')");
  db.Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint) "
          "VALUES ('k3', 'o2', 'laptop', 'ssh-ed25519 A', 'SHA256:same')");

  // A device blocks its account's deletion; once it is gone, the rest goes with the account.
  EXPECT_THROW(db.Exec("DELETE FROM accounts WHERE id = 'a1'"), store::DbError);
  db.Exec("DELETE FROM servers WHERE id = 'dev'");
  db.Exec("DELETE FROM accounts WHERE id = 'a1'");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM account_operators WHERE account_id = 'a1'")->Int(0), 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM account_operator_keys WHERE operator_id = 'o1'")->Int(0), 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM webhooks")->Int(0), 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM bastion_sessions")->Int(0), 1);
}

}  // namespace
