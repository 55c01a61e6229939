#include <gtest/gtest.h>

#include "core/apperror/app_error.hpp"
#include "fixture.hpp"
#include "fleet/retention.hpp"

using namespace fleet_test;
using namespace std::chrono;

namespace {

class Retention : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("retention");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;

  void SetUp() override {
    db.Exec("DELETE FROM servers");
    db.Exec("DELETE FROM accounts");
  }
  void point(const std::string& server, seconds age) {
    db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) VALUES (?, ?, 0, 0, 0)",
            {server, now - age});
  }
  bool kept(const std::string& server, seconds age) {
    return db.QueryRow("SELECT 1 FROM server_metrics WHERE server_id = ? AND at = ?", {server, now - age}).has_value();
  }

  store::Db db = store::Open();
  store::Time now = time_point_cast<microseconds>(floor<seconds>(store::Now()));
};
testing_support::TestDatabase* Retention::db_ = nullptr;

}  // namespace

TEST(DaysLeft, TowardZero) {
  store::Time t = time_point_cast<microseconds>(sys_days{2026y / 12 / 1});
  EXPECT_EQ(fleet::daysLeft(t - hours(36), t), -1);
  EXPECT_EQ(fleet::daysLeft(t - hours(23), t), 0);
  EXPECT_EQ(fleet::daysLeft(t + hours(23), t), 0);
  EXPECT_EQ(fleet::daysLeft(t + hours(24), t), 1);
  EXPECT_EQ(fleet::daysLeft(t + hours(24 * 30 - 1), t), 29);
}

TEST_F(Retention, PruneByRetentionThenEachAccountsPurge) {
  db.Exec("INSERT INTO accounts (id, username, email, password, retention_days) VALUES "
          "('acc1', 'acme', 'a@x', 'x', 30), ('acc2', 'beta', 'b@x', 'x', 7), ('acc3', 'gamma', 'g@x', 'x', 7)");
  db.Exec("INSERT INTO servers (id, name) VALUES ('p', 'panel1')");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('c', 'acme.dev1', 'acc1')");
  point("p", days(7) + seconds(1));
  point("p", days(6) + hours(23));
  point("c", days(29));
  point("c", days(30) + seconds(1));

  std::vector<std::string> purged;
  fleet::PurgeAccount purge = [&](store::Db&, const std::string& id) -> int64_t {
    purged.push_back(id);
    if (id == "acc2") throw std::runtime_error("Lock wait timeout exceeded");
    return id == "acc1" ? 5 : 2;
  };
  try {
    fleet::pruneMetrics(db, now, purge);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "purge_failed");
    EXPECT_EQ(e.Msg, "Lock wait timeout exceeded");
  }
  // The first failure ends the run: the account after it waits for the
  // next night.
  EXPECT_EQ(purged, (std::vector<std::string>{"acc1", "acc2"}));
  EXPECT_FALSE(kept("p", days(7) + seconds(1)));
  EXPECT_TRUE(kept("p", days(6) + hours(23)));
  EXPECT_TRUE(kept("c", days(29)));
  EXPECT_FALSE(kept("c", days(30) + seconds(1)));

  purged.clear();
  point("p", days(8));
  fleet::Pruned ok = fleet::pruneMetrics(db, now, [&](store::Db&, const std::string&) -> int64_t { return 3; });
  EXPECT_EQ(ok.pruned, 1);
  EXPECT_EQ(ok.forQuota, 9);
}

TEST_F(Retention, CertificatesNearestFirstWithinScope) {
  db.Exec("INSERT INTO servers (id, name) VALUES ('a', 'alpha'), ('b', 'beta')");
  db.Exec("INSERT INTO server_tags (server_id, tag) VALUES ('b', 'prod')");
  auto cert = [&](const char* server, int port, store::Time notAfter, bool self) {
    db.Exec("INSERT INTO server_certs (server_id, port, not_after, subject, issuer, self_signed) VALUES "
            "(?, ?, ?, 'CN=x', 'CN=ca', ?)",
            {server, port, notAfter, self});
  };
  store::Time later = now + days(40);
  cert("b", 443, later, false);
  cert("a", 8443, later, false);
  cert("a", 443, later, true);
  cert("b", 25, now - hours(36), false);
  cert("a", 993, now + hours(23), false);
  Answer all = Tavrion({"fleet", "certificates"});
  ASSERT_EQ(ErrorKey(all.env), "") << all.env;
  auto items = all.env["results"]["certificate"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["days_left"], -1);
  EXPECT_EQ(items[1]["days_left"], 0);
  EXPECT_EQ(items[1]["server"], "alpha");
  for (int i : {2, 3, 4}) EXPECT_EQ(items[i]["days_left"], 39);  // 40 days less the time the command took
  EXPECT_EQ(items[2]["port"], 443);
  EXPECT_EQ(items[2]["server"], "alpha");
  EXPECT_EQ(items[2]["self_signed"], true);
  EXPECT_EQ(items[3]["port"], 8443);
  EXPECT_EQ(items[4]["server"], "beta");
  EXPECT_EQ(items[0]["not_after"], store::FormatDateTime(now - hours(36)).substr(0, 19));
  Answer scoped = Tavrion({"fleet", "certificates", "--rbac-role=operator", "--rbac-scope=prod"});
  EXPECT_EQ(scoped.env["results"]["certificate"].size(), 2u);
  auto text = RunTavrion({"fleet", "certificates", "--rbac-role=reader", "--rbac-scope=prod"});
  EXPECT_EQ(text.out, "beta:25\t-1 days\tCN=x\nbeta:443\t39 days\tCN=x\n");
}

TEST_F(Retention, PruneThroughTheProgramTrimsAccountsOverQuota) {
  db.Exec("DELETE FROM packages");
  db.Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('pk', 'tiny', 1)");
  db.Exec("INSERT INTO accounts (id, username, email, password, package_id) VALUES "
          "('big', 'big', 'big@x', 'x', 'pk'), ('free', 'free', 'free@x', 'x', NULL)");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('d', 'big.dev1', 'big'), ('f', 'free.dev1', 'free')");
  db.Exec("INSERT INTO servers (id, name) VALUES ('p', 'panel1')");
  // 30,000 recent points of 48 bytes: 1,440,000 bytes over a quota of 1 MiB.
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT 'd', UTC_TIMESTAMP() - INTERVAL seq SECOND, 0, 0, 0 FROM seq_1_to_30000");
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) VALUES "
          "('p', UTC_TIMESTAMP() - INTERVAL 8 DAY, 0, 0, 0), ('f', UTC_TIMESTAMP() - INTERVAL 1 DAY, 0, 0, 0)");
  std::string newest = db.QueryRow("SELECT MAX(at) FROM server_metrics WHERE server_id = 'd'")->Str(0);
  Answer a = Tavrion({"fleet", "prune"});
  ASSERT_EQ(ErrorKey(a.env), "") << a.env;
  // (1,440,000 - 90 % of 1,048,576) / 48 + 1 of the oldest.
  EXPECT_EQ(a.env["results"]["fleet"][0], (json{{"pruned", 1}, {"pruned_for_quota", 10340}}));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_metrics WHERE server_id = 'd'")->Int(0), 30000 - 10340);
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM server_metrics WHERE server_id = 'd' AND at = ?", {newest}));  // the oldest went
  EXPECT_EQ(RunTavrion({"fleet", "prune"}).out, "pruned\n");
}
