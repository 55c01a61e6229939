#include "accounts/quota.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "rollup_check.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;

class QuotaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("quota"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
  }

  void account(const std::string& id, std::optional<int> diskMB) {
    std::optional<std::string> pkg;
    if (diskMB) {
      pkg = "pkg-" + id;
      db->Exec("INSERT INTO packages (id, name, disk_mb) VALUES (?, ?, ?)", {*pkg, *pkg, *diskMB});
    }
    db->Exec("INSERT INTO accounts (id, username, email, password, package_id) VALUES (?, ?, ?, 'x', ?)",
             {id, id, id + "@x", pkg});
  }
  void server(const std::string& id, std::optional<std::string> accountID) {
    db->Exec("INSERT INTO servers (id, name, account_id) VALUES (?, ?, ?)", {id, id, accountID});
  }
  // `n` measure rows of the server, one every `step` seconds from `first`.
  void metrics(const std::string& serverID, int n, int first, int step) {
    db->Simple("SET SESSION max_recursive_iterations = 100000");
    db->Exec(
        "INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
        "WITH RECURSIVE seq (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ?) "
        "SELECT ?, TIMESTAMP('2026-01-01') + INTERVAL (? + i * ?) SECOND, 0, 0, 0 FROM seq",
        {n, serverID, first, step});
  }
  void alerts(const std::string& serverID, int n) {
    for (int i = 0; i < n; ++i)
      db->Exec("INSERT INTO alerts (id, server_id, kind, severity) VALUES (UUID(), ?, 'load', 'warning')",
               {serverID});
  }
  // A session row of the account and, unless `bytes` is negative, its
  // recording of that size.
  void session(const std::string& id, const std::string& accountID, long bytes) {
    db->Exec("INSERT INTO bastion_sessions (id, username, server_name, account_id) VALUES (?, 'u-u', 's', ?)",
             {id, accountID});
    if (bytes >= 0) std::ofstream(dir.file(id + ".cast")) << std::string(bytes, 'x');
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }

  static inline testing_support::TestDatabase* database = nullptr;
  std::unique_ptr<store::Db> db;
  TempDir dir;
};

const char* sid1 = "11111111-1111-4111-8111-111111111111";
const char* sid2 = "22222222-2222-4222-8222-222222222222";

// disk_mb 1, 20000 measure rows, 100 alerts and 100000 bytes of recordings:
// 1100000 bytes used, 3256 rows deleted, the oldest first across devices.
TEST_F(QuotaTest, WorkedExample) {
  account("acc", 1);
  account("other", 1);
  server("dev1", "acc");
  server("dev2", "acc");
  server("assigned", std::nullopt);
  server("foreign", "other");
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('acc', 'assigned')");
  // Interleaved: dev1 at even seconds, dev2 at odd ones.
  metrics("dev1", 10000, 0, 2);
  metrics("dev2", 10000, 1, 2);
  metrics("assigned", 500, 0, 1);
  metrics("foreign", 500, 0, 1);
  alerts("dev1", 60);
  alerts("dev2", 40);
  alerts("assigned", 5);
  session(sid1, "acc", 100000);

  accounts::Usage u = accounts::measureAccount(*db, "acc", dir.path());
  EXPECT_EQ(u.metricsBytes, 960000);
  EXPECT_EQ(u.alertsBytes, 40000);
  EXPECT_EQ(u.recordingsBytes, 100000);
  EXPECT_EQ(u.total(), 1100000);
  EXPECT_EQ(accounts::accountQuotaBytes(*db, "acc"), 1048576);
  EXPECT_TRUE(accounts::overQuota(*db, "acc", dir.path()));

  testing_support::RecountRollup();
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path()), 3256);
  // The disk roll-up lost the same points, and nothing of other accounts.
  EXPECT_EQ(testing_support::RollupDiff(*db), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics m JOIN servers s ON s.id = m.server_id "
                  "WHERE s.account_id = 'acc'"),
            20000 - 3256);
  // The survivors are exactly the newer ones, whichever device they are of.
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics WHERE server_id IN ('dev1', 'dev2') "
                  "AND at < TIMESTAMP('2026-01-01') + INTERVAL 3256 SECOND"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics WHERE server_id IN ('assigned', 'foreign')"), 1000);
  EXPECT_LT(accounts::measureAccount(*db, "acc", dir.path()).total(), 943718);
  EXPECT_FALSE(accounts::overQuota(*db, "acc", dir.path()));
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path()), 0);
}

// Two devices with a point at the same seconds: of the oldest second left
// whole, the first device by id goes first. Deleted in batches of a few
// rows, the roll-up keeps up with every one.
TEST_F(QuotaTest, TiesGoByDeviceABatchAtATime) {
  account("acc", 1);
  server("devA", "acc");
  server("devB", "acc");
  metrics("devA", 2000, 0, 1);
  metrics("devB", 2000, 0, 1);
  // 192,000 bytes of points and 871,728 of recordings: 2,500 rows over the
  // 90 % mark, and one more.
  session(sid1, "acc", 871728);
  testing_support::RecountRollup();
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path(), rollup::Batch{2, 100}), 2501);
  EXPECT_EQ(testing_support::RollupDiff(*db), "");
  auto oldest = [&](const char* id) {
    return count("SELECT TIMESTAMPDIFF(SECOND, TIMESTAMP('2026-01-01'), MIN(at)) FROM server_metrics "
                 "WHERE server_id = ?",
                 {id});
  };
  EXPECT_EQ(oldest("devA"), 1251);
  EXPECT_EQ(oldest("devB"), 1250);
}

TEST_F(QuotaTest, NoQuotaIsNeverOver) {
  account("zero", 0);
  account("nopkg", std::nullopt);
  for (const char* a : {"zero", "nopkg"}) {
    server(std::string("d-") + a, a);
    metrics(std::string("d-") + a, 100, 0, 1);
  }
  session(sid1, "zero", 5000000);
  session(sid2, "nopkg", 5000000);
  for (const char* a : {"zero", "nopkg"}) {
    EXPECT_EQ(accounts::accountQuotaBytes(*db, a), 0) << a;
    EXPECT_FALSE(accounts::overQuota(*db, a, dir.path())) << a;
    EXPECT_EQ(accounts::purgeAccount(*db, a, dir.path()), 0) << a;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics"), 200);
  EXPECT_EQ(accounts::accountQuotaBytes(*db, "no-such-account"), 0);
}

TEST_F(QuotaTest, ExactlyTheQuotaIsNotOver) {
  account("acc", 1);
  server("dev", "acc");
  metrics("dev", 2, 0, 1);
  session(sid1, "acc", 1048576 - 96);
  EXPECT_FALSE(accounts::overQuota(*db, "acc", dir.path()));
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path()), 0);
  std::ofstream(dir.file(std::string(sid1) + ".cast"), std::ios::app) << "x";
  EXPECT_TRUE(accounts::overQuota(*db, "acc", dir.path()));
  // Recordings alone exceed the quota: every measure row goes, and the
  // account stays over.
  std::ofstream(dir.file(std::string(sid1) + ".cast"), std::ios::app) << std::string(100, 'x');
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path()), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics"), 0);
  EXPECT_TRUE(accounts::overQuota(*db, "acc", dir.path()));
  EXPECT_EQ(accounts::purgeAccount(*db, "acc", dir.path()), 0);
}

// Only regular files of well-formed ids count: not a link, not a missing
// file, not a file named by a malformed id.
TEST_F(QuotaTest, RecordingsThatDoNotCount) {
  account("acc", 1);
  session(sid1, "acc", 1000);
  session(sid2, "acc", -1);
  std::string upper = "AAAAAAAA-2222-4222-8222-222222222222";
  session(upper, "acc", 7000);
  std::string linked = "33333333-3333-4333-8333-333333333333";
  session(linked, "acc", -1);
  ASSERT_EQ(::symlink(dir.file(std::string(sid1) + ".cast").c_str(), dir.file(linked + ".cast").c_str()), 0);
  session("44444444-4444-4444-8444-444444444444", "other", 9000);
  EXPECT_EQ(accounts::measureAccount(*db, "acc", dir.path()).recordingsBytes, 1000);
}

}  // namespace
