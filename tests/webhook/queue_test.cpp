// The delivery run with fake senders over the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "schema_fixture.hpp"
#include "support.hpp"
#include "webhook/queue.hpp"

using webhook::json;

namespace {

// Records what was sent and answers as told.
struct FakeSenders {
  std::mutex mu;
  std::vector<std::string> calls;  // "http <url>" or "email <to>"
  webhook::HTTPResult answer{200, std::nullopt};
  std::chrono::milliseconds delay{0};
  webhook::Senders senders() {
    return {[this](std::string_view ev, const json& p, const webhook::Target& t) {
              std::this_thread::sleep_for(delay);
              std::lock_guard<std::mutex> g(mu);
              calls.push_back("http " + t.url + " " + std::string(ev) + " " + p.dump());
              return answer;
            },
            [this](store::Db&, std::string_view to, std::string_view ev, const json&) -> webhook::Problem {
              std::lock_guard<std::mutex> g(mu);
              calls.push_back("email " + std::string(to) + " " + std::string(ev));
              return answer.failure;
            }};
  }
};

}  // namespace

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("queue");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    db = std::make_unique<store::Db>(store::Open());
    for (const char* t : {"webhook_deliveries", "webhooks", "accounts"}) db->Exec(std::string("DELETE FROM ") + t);
    db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('acc', 'acc', 'acc@x', 'x')");
  }
  void hook(const std::string& id, const char* url, const char* email = nullptr, const char* account = nullptr,
            const std::string& state = "enable") {
    db->Exec("INSERT INTO webhooks (id, name, event_types, email, url, state, account_id)"
             " VALUES (?, ?, '[]', ?, ?, ?, ?)",
             {id, "hook-" + id, email, url, state, account});
  }
  void delivery(const std::string& id, const std::string& hookID, const std::string& channel = "http",
                int ageSeconds = 0, const std::string& payload = R"({"event":"alert_opened","params":{"n":1}})") {
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, created_at,"
             " next_attempt_at) VALUES (?, ?, ?, 'alert_opened', ?, NOW() - INTERVAL ? SECOND, NOW())",
             {id, hookID, channel, payload, ageSeconds});
  }
  store::Row row(const std::string& id) {
    return *db->QueryRow(
        "SELECT status, attempts, last_error, response_code, TIMESTAMPDIFF(SECOND, NOW(), next_attempt_at)"
        " FROM webhook_deliveries WHERE id = ?",
        {id});
  }
  webhook::RunResult run(FakeSenders& f) {
    store::Db runDb = store::Open();
    return webhook::DeliverPending(runDb, [] { return store::Open(); }, f.senders());
  }
  static testing_support::TestDatabase* database;
  std::unique_ptr<store::Db> db;
};
testing_support::TestDatabase* QueueTest::database = nullptr;

TEST_F(QueueTest, BackoffThenGivenUpAfterSixAttempts) {
  hook("h", "https://h.example/x");
  delivery("d", "h");
  FakeSenders f;
  f.answer = {500, "unexpected status 500"};
  const int delays[] = {60, 300, 1800, 7200, 21600};
  for (int i = 0; i < 5; i++) {
    auto res = run(f);
    EXPECT_EQ(res.delivered + res.failed, 0);
    EXPECT_EQ(res.error, "");
    auto r = row("d");
    EXPECT_EQ(r.Str(0), "pending");
    EXPECT_EQ(r.Int(1), i + 1);
    EXPECT_EQ(r.Str(2), "unexpected status 500");
    EXPECT_EQ(r.Int(3), 500);
    EXPECT_NEAR(static_cast<double>(r.Int(4)), delays[i], 2);
    // Not due yet: a run now leaves it alone.
    run(f);
    EXPECT_EQ(row("d").Int(1), i + 1);
    db->Exec("UPDATE webhook_deliveries SET next_attempt_at = NOW() WHERE id = 'd'");
  }
  auto res = run(f);
  EXPECT_EQ(res.failed, 1);
  auto r = row("d");
  EXPECT_EQ(r.Str(0), "failed");
  EXPECT_EQ(r.Int(1), 6);
  EXPECT_EQ(r.Int(3), 500);
  EXPECT_EQ(f.calls.size(), 6u);
}

TEST_F(QueueTest, DeliveredAndChannels) {
  hook("h", "https://h.example/x", "ops@example.com");
  delivery("d1", "h", "http");
  delivery("d2", "h", "email");
  FakeSenders f;
  f.answer = {204, std::nullopt};
  auto res = run(f);
  EXPECT_EQ(res.delivered, 2);
  auto r = row("d1");
  EXPECT_EQ(r.Str(0), "delivered");
  EXPECT_EQ(r.Int(1), 1);
  EXPECT_TRUE(r.IsNull(2));
  EXPECT_EQ(r.Int(3), 204);
  EXPECT_TRUE(row("d2").IsNull(3));  // no status for a mail
  std::set<std::string> calls(f.calls.begin(), f.calls.end());
  EXPECT_EQ(calls, (std::set<std::string>{"http https://h.example/x alert_opened {\"n\":1}",
                                          "email ops@example.com alert_opened"}));
}

TEST_F(QueueTest, DisabledDestinationAndBadPayload) {
  hook("off", "https://off.example/", nullptr, nullptr, "disable");
  hook("h", "https://h.example/");
  delivery("d1", "off");
  delivery("d2", "h", "http", 0, "not json");
  FakeSenders f;
  auto res = run(f);
  EXPECT_EQ(res.failed, 1);
  auto r = row("d1");
  EXPECT_EQ(r.Str(0), "failed");
  EXPECT_EQ(r.Int(1), 1);
  EXPECT_EQ(r.Str(2), "the destination is disabled");
  EXPECT_TRUE(r.IsNull(3));
  r = row("d2");
  EXPECT_EQ(r.Str(0), "pending");
  EXPECT_EQ(r.Str(2).rfind("decoding the payload: ", 0), 0u);
  EXPECT_TRUE(f.calls.empty());
}

TEST_F(QueueTest, FailureTextIsCutAtACharacterAndMadeValid) {
  hook("h", "https://h.example/");
  delivery("d", "h");
  FakeSenders f;
  // 499 bytes, then a two-byte character across the 500th byte; bytes that
  // are not UTF-8 on the way.
  std::string text = "\xff" + std::string(497, 'a') + "\xc3\xa9" + std::string(300, 'b');
  f.answer = {502, text};
  auto res = run(f);
  EXPECT_EQ(res.error, "");
  std::string stored = row("d").Str(2);
  EXPECT_EQ(stored, "\xef\xbf\xbd" + std::string(497, 'a'));
  EXPECT_EQ(row("d").Int(1), 1);
  EXPECT_EQ(webhook::lastErrorText(std::string(800, 'x')).size(), 500u);
}

TEST_F(QueueTest, FiftyAtATimeAdministratorsFirst) {
  hook("admin", "https://a.example/");
  hook("cust", "https://c.example/", nullptr, "acc");
  for (int i = 0; i < 30; i++) {
    delivery("c" + std::to_string(i), "cust", "http", 1000 + i);  // older
    delivery("a" + std::to_string(i), "admin", "http", i);
  }
  FakeSenders f;
  auto res = run(f);
  EXPECT_EQ(res.delivered, 50);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM webhook_deliveries WHERE status = 'pending'")->Int(0), 10);
  // What is left are the ten newest of the customer's.
  auto left = db->Query("SELECT id FROM webhook_deliveries WHERE status = 'pending' ORDER BY id");
  std::set<std::string> ids;
  for (const auto& r : left) ids.insert(r.Str(0));
  EXPECT_EQ(ids, (std::set<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}));
  res = run(f);
  EXPECT_EQ(res.delivered, 10);
}

TEST_F(QueueTest, OneRunAtATime) {
  hook("h", "https://h.example/");
  for (int i = 0; i < 8; i++) delivery("d" + std::to_string(i), "h");
  {
    // Another run holds the lock: this one does nothing and says so quietly.
    store::Db other = store::Open();
    other.QueryRow("SELECT GET_LOCK('tavrion-webhook-deliver', 0)");
    FakeSenders f;
    auto res = run(f);
    EXPECT_EQ(res.delivered + res.failed, 0);
    EXPECT_EQ(res.error, "");
    EXPECT_TRUE(f.calls.empty());
  }
  // Two runs together: one does all the work.
  FakeSenders f;
  f.delay = std::chrono::milliseconds(200);
  webhook::RunResult a, b;
  std::thread t1([&] {
    store::InitThread();
    a = run(f);
    store::EndThread();
  });
  std::thread t2([&] {
    store::InitThread();
    b = run(f);
    store::EndThread();
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a.delivered + b.delivered, 8);
  EXPECT_TRUE(a.delivered == 0 || b.delivered == 0);
  EXPECT_EQ(f.calls.size(), 8u);
}

TEST_F(QueueTest, OldFinishedDeliveriesAreCleanedUp) {
  hook("h", "https://h.example/");
  delivery("old-done", "h");
  delivery("old-pending", "h");
  delivery("new-done", "h");
  db->Exec("UPDATE webhook_deliveries SET status = 'delivered' WHERE id IN ('old-done', 'new-done')");
  db->Exec("UPDATE webhook_deliveries SET created_at = NOW() - INTERVAL 31 DAY,"
           " next_attempt_at = NOW() + INTERVAL 1 HOUR WHERE id LIKE 'old-%'");
  FakeSenders f;
  run(f);
  auto ids = db->Query("SELECT id FROM webhook_deliveries ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].Str(0), "new-done");
  EXPECT_EQ(ids[1].Str(0), "old-pending");
}
