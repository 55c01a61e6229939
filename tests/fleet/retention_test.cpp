#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "accounts/quota.hpp"
#include "config/config.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "fixture.hpp"
#include "fleet/agentapi.hpp"
#include "fleet/retention.hpp"
#include "lock_waits.hpp"
#include "rollup_check.hpp"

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
  // An enrolled server whose agent's token is "token-" and its id.
  void server(const std::string& id, const char* account = nullptr) {
    db.Exec("INSERT INTO servers (id, name, account_id, token_hash, enrolled_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, NOW(), NOW())",
            {id, "srv-" + id, account, secret::Hash("token-" + id)});
  }
  // `n` points one second apart, the newest at `newest` (or `age` old).
  void points(const std::string& id, store::Time newest, int n) {
    db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
            "SELECT ?, ? - INTERVAL seq SECOND, 0.5, 30, 40 + MOD(seq, 7) * 0.25 FROM seq_0_to_" + std::to_string(n - 1),
            {id, newest});
  }
  void points(const std::string& id, seconds age, int n) { points(id, now - age, n); }
  int64_t expired(const std::string& id) {
    return db.QueryRow("SELECT COUNT(*) FROM server_metrics WHERE server_id = ? AND at < ? - INTERVAL 7 DAY",
                       {id, now})->Int(0);
  }
  bool kept(const std::string& server, seconds age) {
    return db.QueryRow("SELECT 1 FROM server_metrics WHERE server_id = ? AND at = ?", {server, now - age}).has_value();
  }

  store::Db db = store::Open();
  store::Time now = time_point_cast<microseconds>(floor<seconds>(store::Now()));
  store::Time midnight = time_point_cast<microseconds>(floor<days>(now));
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

// The prune commits each batch on its own: while it waits for a lock held
// in one batch, what the batches before it deleted is committed, the
// roll-up equals a recount of what is committed, and an agent outside the
// batch reports without waiting. A batch is bounded by its servers and by
// its points, within one server too.
TEST_F(Retention, PruneCommitsABatchAtATime) {
  struct Case {
    const char* what;
    std::function<void()> fleet;
    std::string gate;  // a locking read of the test's own
    store::Params gated;
    rollup::Batch batch;
    std::string reporter;                  // reports while the prune waits
    std::map<std::string, int64_t> left;   // expired points committed as it waits
    int64_t pruned;
  } cases[] = {
      {"a server after three batches",
       [&] {
         for (int i = 0; i < 9; ++i) {
           std::string id = "a0" + std::to_string(i);
           server(id);
           points(id, days(8), 1);
           points(id, days(1), 3);
         }
         server("m");  // no expired point: the batch before the gated one ends at its first point
         points("m", days(1), 2);
         server("zz");
         points("zz", days(8), 2);
         points("zz", hours(2), 2);
       },
       "SELECT at FROM server_metrics WHERE server_id = ? FOR UPDATE", {"zz"}, {3, 1000}, "a00",
       {{"a00", 0}, {"a05", 0}, {"a08", 0}, {"zz", 2}}, 11},
      // Two expired days, 20 and 5 points, in batches of 10: the second
      // batch finishes the older day and recounts the other, whose row of
      // the roll-up is gated.
      {"the points of one server, ten at a time",
       [&] {
         server("big");
         points("big", midnight - days(9) + hours(12), 20);
         points("big", midnight - days(8) + hours(12), 5);
         points("big", days(6), 5);
         server("free");
         points("free", hours(1), 2);
       },
       "SELECT hours FROM server_disk_days WHERE server_id = ? AND day = ? FOR UPDATE", {"big", midnight - days(8)},
       {100, 10}, "free", {{"big", 15}}, 25},
  };
  testing_support::TempDir bastion;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.Exec("DELETE FROM servers");
    c.fleet();
    testing_support::RecountRollup();
    ASSERT_EQ(testing_support::RollupDiff(db), "");

    store::Db gate = store::Open();
    gate.Simple("START TRANSACTION");
    ASSERT_FALSE(gate.Query(c.gate, c.gated).empty());
    store::Db pruner = store::Open();
    const unsigned long thread = ConnectionID(pruner);
    std::atomic<bool> finished{false};
    std::string failure;
    fleet::Pruned result;
    std::thread run([&] {
      try {
        result = fleet::pruneMetrics(pruner, now, [](store::Db&, const std::string&) -> int64_t { return 0; }, c.batch);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      finished = true;
    });
    store::Db watch = store::Open();
    bool waits = testing_support::waitFor([&] { return finished || WaitingTransaction(watch, thread).has_value(); },
                                          std::chrono::seconds(60));
    EXPECT_TRUE(waits && !finished) << "the prune did not come to wait for the gate: " << failure;
    for (const auto& [id, n] : c.left) EXPECT_EQ(expired(id), n) << id;
    EXPECT_EQ(testing_support::RollupDiff(db), "");
    {
      store::Limits limits;
      limits.lockWait = std::chrono::seconds(10);
      store::Db reporter = store::Db::Connect(config::Load(), false, limits);
      fleet::AgentEnv env{bastion.path(), [&] { return store::Now(); }, [](auto&&...) {}};
      try {
        fleet::agentReport(reporter, {"token-" + c.reporter, "agent", "report", "192.0.2.3", json{{"disk_pct", 50}}},
                           env);
      } catch (const AppError& e) {
        ADD_FAILURE() << "a report beside the waiting batch: " << e.Key << ": " << e.Msg;
      }
    }
    gate.Simple("ROLLBACK");
    run.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(result.pruned, c.pruned);
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_metrics WHERE at < ? - INTERVAL 7 DAY", {now})->Int(0), 0);
    EXPECT_EQ(testing_support::RollupDiff(db), "");
  }
}

// Agents report all along while the prune and the quota trim delete their
// points a small batch at a time: no report fails, and every snapshot a
// report could read holds a roll-up equal to a recount of its points.
TEST_F(Retention, TheRollupHoldsAtEveryCommitWhileAgentsReport) {
  db.Exec("DELETE FROM packages");
  db.Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('tiny', 'tiny', 1)");
  // Kept one day: the oldest points expire, and the first left are today's,
  // the day the reports add to.
  db.Exec("INSERT INTO accounts (id, username, email, password, retention_days) VALUES ('k1', 'keep1', 'k@x', 'x', 1)");
  // Over its quota by its alerts: its oldest points, the first hours of
  // today, are trimmed.
  db.Exec("INSERT INTO accounts (id, username, email, password, package_id, retention_days) "
          "VALUES ('q1', 'full1', 'f@x', 'x', 'tiny', 90)");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    std::string id = "k" + std::to_string(100 + i);
    server(id, "k1");
    points(id, days(2), 3);
    ids.push_back(id);
  }
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_DATE() + INTERVAL seq SECOND, 0, 0, 20 + MOD(seq, 5) * 0.5 "
          "FROM servers s JOIN seq_0_to_19 WHERE s.account_id = 'k1'");
  for (int i = 0; i < 12; ++i) {
    std::string id = "q" + std::to_string(100 + i);
    server(id, "q1");
    ids.push_back(id);
  }
  // 2,200 alerts (880,000 bytes) and 12 x 400 points (230,400) against
  // 1,048,576: about 3,500 of the oldest points go.
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity, resolved_at) "
          "SELECT UUID(), 'q100', 'disk', 'warning', NOW() FROM seq_1_to_2200");
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_DATE() + INTERVAL seq SECOND, 0, 0, 40 + MOD(seq, 9) * 0.5 "
          "FROM servers s JOIN seq_0_to_399 WHERE s.account_id = 'q1'");
  testing_support::RecountRollup();
  ASSERT_EQ(testing_support::RollupDiff(db), "");

  std::atomic<bool> pruneDone{false};
  std::atomic<int> reported{0};
  std::vector<std::string> failures(4);
  std::vector<std::thread> reporters;
  for (int w = 0; w < 4; ++w)
    reporters.emplace_back([&, w] {
      for (std::size_t i = static_cast<std::size_t>(w); !pruneDone || i < ids.size(); i += 4) {
        const std::string& id = ids[i % ids.size()];
        json req{{"command", "agent"}, {"action", "report"}, {"token", "token-" + id}, {"remote_ip", "192.0.2.4"},
                 {"args", json::array()}, {"data", {{"disk_pct", 30 + static_cast<double>(i % 8) * 1.25}}}};
        Answer a = ApiExec(req);
        if (ErrorKey(a.env) != "" && failures[w].empty()) failures[w] = id + ": " + a.env.dump();
        ++reported;
      }
    });
  std::vector<std::string> diffs;
  int snapshots = 0;
  std::thread checker([&] {
    store::Db snap = store::Open();
    do {
      snap.Simple("START TRANSACTION WITH CONSISTENT SNAPSHOT");
      std::string d = testing_support::RollupDiff(snap);
      snap.Simple("COMMIT");
      ++snapshots;
      if (!d.empty() && diffs.size() < 3) diffs.push_back(d);
    } while (!pruneDone);
  });
  // The prune starts among reports already running.
  testing_support::waitFor([&] { return reported >= 4; }, std::chrono::seconds(60));
  store::Db pruner = store::Open();
  std::string failure;
  fleet::Pruned result;
  testing_support::TempDir recordingsDir;
  const std::string recordings = recordingsDir.path();
  try {
    const rollup::Batch small{4, 40};
    result = fleet::pruneMetrics(
        pruner, store::Now(),
        [&](store::Db& d, const std::string& id) { return accounts::purgeAccount(d, id, recordings, small); }, small);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  pruneDone = true;
  for (auto& t : reporters) t.join();
  checker.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(result.pruned, 40 * 3);
  EXPECT_GT(result.forQuota, 3000);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_GT(snapshots, 0);
  for (const std::string& d : diffs) ADD_FAILURE() << "a snapshot's roll-up differs from its points:\n" << d;
  EXPECT_EQ(testing_support::RollupDiff(db), "");
  EXPECT_FALSE(accounts::overQuota(db, "q1", recordings));
}
