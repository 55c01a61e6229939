#include <gtest/gtest.h>

#include "notify/fanout.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using notify::json;

class FanoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("notify"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  void addUser(const std::string& name, const std::string& state = "enable") {
    db->Exec("INSERT INTO users (id, username, email, password, state) VALUES (?, ?, ?, 'x', ?)",
             {"u-" + name, name, name + "@x", state});
  }
  void addHook(const std::string& id, const char* email, const char* url, const std::string& types,
               const char* account = nullptr, const std::string& state = "enable") {
    db->Exec("INSERT INTO webhooks (id, name, event_types, email, url, state, account_id)"
             " VALUES (?, ?, ?, ?, ?, ?, ?)",
             {id, "hook-" + id, types, email, url, state, account});
  }
  void addAccount(const std::string& id) {
    db->Exec("INSERT INTO accounts (id, username, email, password) VALUES (?, ?, ?, 'x')", {id, id, id + "@x"});
  }
  static testing_support::TestDatabase* database;
  std::unique_ptr<store::Db> db;
};
testing_support::TestDatabase* FanoutTest::database = nullptr;

TEST_F(FanoutTest, InboxPerEnabledOperatorAndAdminDestinations) {
  for (auto n : {"ann", "bob", "cid"}) addUser(n);
  addUser("dan", "disable");
  addHook("h1", "ops@x", "https://h1", R"(["alert_opened","fleet_report"])");
  addHook("h2", nullptr, "", R"(["alert_opened"])");                  // nothing to send to
  addHook("h3", "off@x", "https://h3", R"(["alert_opened"])", nullptr, "disable");
  addHook("h4", "x@x", "https://h4", R"(["alert_resolved"])");      // not subscribed
  addHook("h5", "x@x", "https://h5", R"(["alert_opened_x"])");      // only a longer name
  addAccount("acc");
  addHook("h6", "c@x", "https://h6", R"(["alert_opened"])", "acc");  // a customer's

  notify::FireAdmins(*db, "alert_opened", "danger", json{{"server", "web<1>&"}, {"kind", "disk"}, {"n", 3}},
                     "/server?name=web", 0s, "");
  auto rows = db->Query("SELECT username, panel, type, severity, params, link, read_at FROM notifications ORDER BY username");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Str(0), "ann");
  EXPECT_EQ(rows[2].Str(0), "cid");
  EXPECT_EQ(rows[0].Str(1), "admin");
  EXPECT_EQ(rows[0].Str(3), "danger");
  EXPECT_EQ(rows[0].Str(4), R"({"kind":"disk","n":3,"server":"web\u003c1\u003e\u0026"})");
  EXPECT_EQ(rows[0].Str(5), "/server?name=web");
  EXPECT_TRUE(rows[0].IsNull(6));

  auto d = db->Query("SELECT webhook_id, channel, event_type, payload, status, attempts FROM webhook_deliveries ORDER BY channel");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Str(0), "h1");
  EXPECT_EQ(d[0].Str(1), "http");
  EXPECT_EQ(d[1].Str(1), "email");
  EXPECT_EQ(d[0].Str(3), d[1].Str(3));
  EXPECT_EQ(d[0].Str(3), R"({"event":"alert_opened","params":{"kind":"disk","n":3,"server":"web\u003c1\u003e\u0026"}})");
  EXPECT_EQ(d[0].Str(4), "pending");
  EXPECT_EQ(d[0].Int(5), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE link IS NULL"), 0);

  // An empty link is stored as NULL.
  notify::FireAdmins(*db, "totp_disabled", "warning", json{{"username", "ann"}}, "", 0s, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'totp_disabled' AND link IS NULL"), 3);
}

TEST_F(FanoutTest, DeduplicationByKeyInsideTheWindow) {
  addUser("ann");
  addUser("bob");
  addHook("h1", nullptr, "https://h1", R"(["backup_failed","fleet_report"])");
  std::string key = "backup:<2026-01-02>&_";
  auto fire = [&](const char* type, const std::string& k) {
    notify::FireAdmins(*db, type, "danger", json{{"error", "disk full"}}, "/backups", 20h, k);
  };
  fire("backup_failed", key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 1);
  EXPECT_EQ(db->QueryRow("SELECT params FROM notifications LIMIT 1")->Str(0),
            R"({"error":"disk full","key":"backup:\u003c2026-01-02\u003e\u0026_"})");
  EXPECT_NE(db->QueryRow("SELECT payload FROM webhook_deliveries")->Str(0).find(R"("key":"backup:)"), std::string::npos);

  fire("backup_failed", key);  // the same key within the window: nothing at all
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 1);
  EXPECT_TRUE(notify::alreadyFired(*db, "backup_failed", key, 20h));

  // "_" is no wildcard, case counts, and another type or key is new.
  EXPECT_FALSE(notify::alreadyFired(*db, "backup_failed", "backup:<2026-01-02>&x", 20h));
  EXPECT_FALSE(notify::alreadyFired(*db, "backup_failed", "BACKUP:<2026-01-02>&_", 20h));
  fire("fleet_report", key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 4);

  // Outside the window it notifies again.
  db->Exec("UPDATE notifications SET created_at = NOW() - INTERVAL 21 HOUR");
  fire("backup_failed", key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'backup_failed'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 3);
}

TEST_F(FanoutTest, NoEnabledOperatorStillQueuesAndCannotDeduplicate) {
  addUser("dan", "disable");
  addHook("h1", "a@x", nullptr, R"(["fleet_report"])");
  for (int i = 0; i < 2; ++i)
    notify::FireAdmins(*db, "fleet_report", "info", json{{"online", 1}}, "/servers", 20h, "fleet-report:2026-01-02");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE channel = 'email'"), 2);
}

TEST_F(FanoutTest, FailingDuplicateTestStopsTheEvent) {
  addUser("ann");
  addHook("h1", nullptr, "https://h1", R"(["fleet_report"])");
  db->Exec("ALTER TABLE notifications RENAME COLUMN params TO params_gone");
  EXPECT_THROW(notify::FireAdmins(*db, "fleet_report", "info", json::object(), "/servers", 20h, "k"), store::DbError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 0);
}

// An event's rows are stored together or not at all: its inbox entries
// without its deliveries would pass for raised (the duplicate test finds
// them) while its destinations never hear of it. In the raiser's
// transaction, they stand or fall with the raiser's own rows.
TEST_F(FanoutTest, AnEventIsStoredWholeOrNotAtAll) {
  addUser("ann");
  addUser("bob");
  addAccount("acc");
  addHook("h1", "ops@x", "https://h1", R"(["fleet_report","alert_opened"])");
  addHook("c1", nullptr, "https://c1", R"(["alert_opened"])", "acc");
  auto stored = [&] {
    return count("SELECT COUNT(*) FROM notifications") + count("SELECT COUNT(*) FROM webhook_deliveries") +
           count("SELECT COALESCE(SUM(n), 0) FROM account_delivery_log");
  };
  auto report = [&] { notify::FireAdmins(*db, "fleet_report", "info", json{{"online", 1}}, "/servers", 20h, "k1"); };

  // The deliveries cannot be written: nothing of the event is left, alone
  // or in the raiser's transaction, whose own rows may still be committed.
  db->Exec("ALTER TABLE webhook_deliveries RENAME COLUMN payload TO payload_gone");
  EXPECT_THROW(report(), notify::NotRecorded);
  EXPECT_THROW(notify::FireAccount(*db, "acc", "alert_opened", json{{"device", "web"}}), notify::NotRecorded);
  EXPECT_EQ(stored(), 0);
  {
    store::Tx tx(*db);
    addUser("cid");
    EXPECT_THROW(report(), notify::NotRecorded);
    tx.Commit();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'cid'"), 1);
  EXPECT_EQ(stored(), 0);
  db->Exec("ALTER TABLE webhook_deliveries RENAME COLUMN payload_gone TO payload");

  // Raised in a transaction that is rolled back: nothing was raised, and
  // the next raising is the first.
  {
    store::Tx tx(*db);
    notify::Batch b;
    b.Admins("fleet_report", "info", json{{"online", 1}}, "/servers", 20h, "k1");
    b.Account("acc", "alert_opened", json{{"device", "web"}});
    b.Fire(*db);
    EXPECT_EQ(stored(), 3 + 2 + 1 + 1);  // seen inside the transaction
  }
  EXPECT_EQ(stored(), 0);
  report();
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 2);

  // A keyed event in the raiser's transaction keeps other raisers of keyed
  // events from the inbox until that transaction is over: they would not
  // see its entries before.
  store::Db other = store::Open();
  auto free = [&] { return other.QueryRow("SELECT IS_FREE_LOCK('tavrion-notify-once')")->Int(0) == 1; };
  {
    notify::Batch b;
    b.Admins("backup_failed", "danger", json{{"error", "x"}}, "/backups", 20h, "backup:1");
    {
      store::Tx tx(*db);
      b.Fire(*db);
      EXPECT_FALSE(free());
      tx.Commit();
    }
    EXPECT_FALSE(free());
  }
  EXPECT_TRUE(free());
  // Alone, the event takes it only for its own transaction.
  report();
  EXPECT_TRUE(free());
}

TEST_F(FanoutTest, AccountDestinationsAndPerAddressLimit) {
  addUser("ann");
  addAccount("acc");
  addAccount("other");
  addHook("c1", "me@x", "https://c1", R"(["alert_opened"])", "acc");
  addHook("c2", "me@x", nullptr, R"(["alert_resolved"])", "acc");  // same address, other type
  addHook("c3", "you@x", nullptr, R"(["alert_opened"])", "acc", "disable");
  addHook("o1", "me@x", "https://o1", R"(["alert_opened"])", "other");
  addHook("a1", "adm@x", "https://a1", R"(["alert_opened"])");  // the administrators'

  // 19 e-mails to the address in the last day (on another destination of the
  // account, of any status), one older, and 30 of another account.
  for (int i = 0; i < 19; ++i)
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, status)"
             " VALUES (?, 'c2', 'email', 'alert_resolved', '{}', ?)",
             {"old" + std::to_string(i), i % 2 ? "delivered" : "failed"});
  db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, created_at)"
           " VALUES ('older', 'c2', 'email', 'x', '{}', NOW() - INTERVAL 25 HOUR)");
  for (int i = 0; i < 30; ++i)
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload)"
             " VALUES (?, 'o1', 'email', 'x', '{}')",
             {"other" + std::to_string(i)});

  json params{{"device", "web"}, {"kind", "disk"}, {"severity", "danger"}, {"detail", "91%"}};
  notify::FireAccount(*db, "acc", "alert_opened", params);
  auto mine = [&](const char* channel) {
    return count("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = 'c1' AND channel = ?", {channel});
  };
  EXPECT_EQ(mine("http"), 1);
  EXPECT_EQ(mine("email"), 1);  // the 20th
  EXPECT_EQ(db->QueryRow("SELECT payload FROM webhook_deliveries WHERE webhook_id = 'c1' LIMIT 1")->Str(0),
            R"({"event":"alert_opened","params":{"detail":"91%","device":"web","kind":"disk","severity":"danger"}})");
  EXPECT_EQ(count("SELECT n FROM account_delivery_log WHERE account_id = 'acc' AND day = CURDATE()"), 2);

  notify::FireAccount(*db, "acc", "alert_opened", params);  // the address is at 20: HTTP only
  EXPECT_EQ(mine("http"), 2);
  EXPECT_EQ(mine("email"), 1);
  EXPECT_EQ(count("SELECT n FROM account_delivery_log WHERE account_id = 'acc'"), 3);

  // Never an inbox entry, never another account's or the administrators' destination.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id IN ('a1', 'c3')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = 'o1'"), 30);

  // No subscribed destination: nothing counted.
  notify::FireAccount(*db, "acc", "fleet_report", json::object());
  EXPECT_EQ(count("SELECT n FROM account_delivery_log WHERE account_id = 'acc'"), 3);
}

TEST_F(FanoutTest, AccountDailyCeilingIsAllOrNothing) {
  addAccount("acc");
  addHook("c1", "me@x", "https://c1", R"(["alert_opened","alert_resolved"])", "acc");
  addHook("c2", nullptr, "https://c2", R"(["alert_resolved"])", "acc");
  db->Exec("INSERT INTO account_delivery_log (account_id, day, n) VALUES ('acc', CURDATE(), 299)");
  auto n = [&] { return count("SELECT n FROM account_delivery_log WHERE account_id = 'acc' AND day = CURDATE()"); };

  notify::FireAccount(*db, "acc", "alert_opened", json{{"device", "web"}});  // two jobs
  EXPECT_EQ(n(), 299);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 0);

  db->Exec("UPDATE webhooks SET email = NULL WHERE id = 'c1'");
  notify::FireAccount(*db, "acc", "alert_opened", json{{"device", "web"}});  // one job: the 300th
  EXPECT_EQ(n(), 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 1);

  notify::FireAccount(*db, "acc", "alert_resolved", json{{"device", "web"}});
  EXPECT_EQ(n(), 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 1);

  // Yesterday's count does not hold today back.
  db->Exec("UPDATE account_delivery_log SET day = CURDATE() - INTERVAL 1 DAY");
  notify::FireAccount(*db, "acc", "alert_resolved", json{{"device", "web"}});
  EXPECT_EQ(n(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 3);
}

TEST(FanoutTypes, AllTypesInOrder) {
  ASSERT_EQ(notify::AllTypes.size(), 9u);
  EXPECT_EQ(notify::AllTypes.front(), "backup_failed");
  EXPECT_EQ(notify::AllTypes[6], "alert_opened");
  EXPECT_EQ(notify::AllTypes.back(), "fleet_report");
  EXPECT_EQ(notify::Payload("x", json()), R"({"event":"x","params":{}})");
}
