#include <gtest/gtest.h>

#include "fixture.hpp"
#include "fleet/alerts.hpp"

using namespace fleet_test;
using namespace std::chrono;

namespace {

class Alerts : public NotifiedFleet<Alerts> {
 public:
  static constexpr const char* databaseName = "alerts";

 protected:
  // An enrolled server last seen at `seen`.
  void server(const std::string& id, const std::string& name, store::Time seen, const std::string& extra = "") {
    db.Exec("INSERT INTO servers (id, name, enrolled_at, last_seen_at) VALUES (?, ?, ?, ?)", {id, name, seen, seen});
    if (!extra.empty()) db.Exec("UPDATE servers SET " + extra + " WHERE id = ?", {id});
  }
  std::vector<std::string> open(const std::string& id) {
    std::vector<std::string> kinds;
    for (auto& r : db.Query("SELECT kind FROM alerts WHERE server_id = ? AND resolved_at IS NULL ORDER BY kind", {id}))
      kinds.push_back(r.Str(0));
    return kinds;
  }
};

fleet::ThresholdMap defaults() {
  fleet::ThresholdMap t;
  for (const auto& s : fleet::Settings) t.emplace(std::string(s.Name), s.Default);
  return t;
}

}  // namespace

TEST(Conditions, Rules) {
  auto t = defaults();
  store::Time now = sys_days{year{2031} / 1 / 1} + hours{12};
  fleet::serverSnapshot s;
  s.last_seen_at = now - minutes{5};
  auto c = fleet::conditions(t, now, s);
  ASSERT_EQ(c.size(), 6u);  // exactly 5 minutes silent is not yet offline
  for (const auto& x : c) EXPECT_FALSE(x.active) << x.kind;

  s.last_seen_at = now - minutes{5} - seconds{1};
  c = fleet::conditions(t, now, s);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].detail, "silent for 5 min");
  t["offline_minutes"] = 2.9;
  s.last_seen_at = now - minutes{2} - seconds{1};
  EXPECT_EQ(fleet::conditions(t, now, s).size(), 1u);
  // A stored value far out of range saturates: silent for 30 s is online.
  s.last_seen_at = now - seconds{30};
  for (double huge : {1e18, 1e30, 1e300}) {
    t["offline_minutes"] = huge;
    EXPECT_EQ(fleet::conditions(t, now, s).size(), 6u) << huge;
  }

  t = defaults();
  s.last_seen_at = now;
  s.disk_pct = 90;
  s.mem_pct = 94.9;
  s.load1 = 8;
  s.cert_days_left = 14;
  s.cert_port = 443;
  s.failed_units = "a.service,b.service";
  c = fleet::conditions(t, now, s);
  EXPECT_TRUE(c[1].active);
  EXPECT_EQ(c[1].detail, "disk at 90%");
  EXPECT_FALSE(c[2].active);
  EXPECT_TRUE(c[3].active);  // no CPU count: judged per one CPU
  EXPECT_EQ(c[3].detail, "load 8.00 for 1 core(s)");
  EXPECT_FALSE(c[4].active);
  EXPECT_TRUE(c[5].active);
  EXPECT_EQ(c[5].detail, "a.service,b.service");
  s.cpu_count = 4;
  s.cert_days_left = 13;
  c = fleet::conditions(t, now, s);
  EXPECT_FALSE(c[3].active);
  EXPECT_TRUE(c[4].active);
  EXPECT_EQ(c[4].detail, "certificate on port 443: 13 day(s) left");
}

TEST_F(Alerts, OpenResolveOfflineFirstAndMaintenance) {
  server("s1", "web1", now, "disk_pct = 95, mem_pct = 10, load1 = 0.1, cpu_count = 2");
  server("s2", "web2", now, "maintenance = 1, disk_pct = 99");
  auto ev = fleet::evaluate(db, now);
  EXPECT_EQ(ev.opened, 1);
  EXPECT_EQ(open("s1"), std::vector<std::string>{"disk"});
  EXPECT_TRUE(open("s2").empty());
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'alert_opened' AND link = '/server?name=web1' "
                        "AND severity = 'danger'")->Int(0), 1);
  // A second run with nothing changed opens nothing more.
  EXPECT_EQ(fleet::evaluate(db, now).opened, 0);

  // Offline: the disk alert stays open, no memory alert though the last report said 99.
  db.Exec("UPDATE servers SET mem_pct = 99 WHERE id = 's1'");
  ev = fleet::evaluate(db, now + minutes{6});
  EXPECT_EQ(ev.opened, 1);
  EXPECT_EQ(open("s1"), (std::vector<std::string>{"disk", "offline"}));

  // Reporting again: offline resolves, memory opens, disk resolves.
  db.Exec("UPDATE servers SET last_seen_at = ?, disk_pct = 10 WHERE id = 's1'", {now + minutes{6}});
  ev = fleet::evaluate(db, now + minutes{6});
  EXPECT_EQ(ev.opened, 1);
  EXPECT_EQ(ev.resolved, 2);
  EXPECT_EQ(open("s1"), std::vector<std::string>{"memory"});
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'alert_resolved' AND severity = 'info'")->Int(0), 2);

  // Maintenance keeps the open alert; leaving it resolves it.
  db.Exec("UPDATE servers SET maintenance = 1, mem_pct = 1 WHERE id = 's1'");
  EXPECT_EQ(fleet::evaluate(db, now + minutes{6}).resolved, 0);
  EXPECT_EQ(open("s1"), std::vector<std::string>{"memory"});
  db.Exec("UPDATE servers SET maintenance = 0 WHERE id = 's1'");
  EXPECT_EQ(fleet::evaluate(db, now + minutes{6}).resolved, 1);
  EXPECT_TRUE(open("s1").empty());
}

TEST_F(Alerts, CustomerDevicesAndExpiry) {
  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('acc1', 'shop', 's@x', 'x')");
  db.Exec("INSERT INTO webhooks (id, name, url, state, account_id, event_types) VALUES "
          "('h1', 'h1', 'https://hook.example/x', 'enable', 'acc1', '[\"alert_opened\",\"alert_resolved\"]')");
  server("d1", "shop.box", now, "disk_pct = 95, account_id = 'acc1'");
  auto ev = fleet::evaluate(db, now);
  EXPECT_EQ(ev.opened, 1);
  auto payload = db.QueryRow("SELECT payload FROM webhook_deliveries WHERE webhook_id = 'h1'");
  ASSERT_TRUE(payload);
  auto p = text::ParseJSONOrThrow(payload->Str(0));
  EXPECT_EQ(p["params"]["device"], "box");
  EXPECT_EQ(p["params"]["severity"], "danger");
  // Opened again within the hour: the administrators hear of it once.
  db.Exec("UPDATE servers SET disk_pct = 1 WHERE id = 'd1'");
  fleet::evaluate(db, now);
  db.Exec("UPDATE servers SET disk_pct = 95 WHERE id = 'd1'");
  EXPECT_EQ(fleet::evaluate(db, now).opened, 1);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'alert_opened'")->Int(0), 1);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = 'h1'")->Int(0), 3);

  server("s9", "plain", now);
  db.Exec("INSERT INTO server_actions (id, server_id, action, requested_by, state, created_at) VALUES "
          "('x1', 's9', 'reboot', 'cli', 'sent', NOW() - INTERVAL 16 MINUTE), "
          "('x2', 's9', 'reboot', 'cli', 'pending', NOW() - INTERVAL 14 MINUTE)");
  fleet::evaluate(db, now);
  auto r = db.QueryRow("SELECT state, result, finished_at IS NOT NULL FROM server_actions WHERE id = 'x1'");
  EXPECT_EQ(r->Str(0), "expired");
  EXPECT_EQ(r->Str(1), "no answer from the server");
  EXPECT_TRUE(r->Bool(2));
  EXPECT_EQ(db.QueryRow("SELECT state FROM server_actions WHERE id = 'x2'")->Str(0), "pending");
}

TEST_F(Alerts, OverlappingRunsLeaveTheWorkToTheFirst) {
  server("s1", "web1", now, "disk_pct = 95");
  store::Db other = store::Open();
  store::NamedLock held(other, fleet::evaluateLock, 0);
  ASSERT_TRUE(held.Held());
  auto ev = fleet::evaluate(db, now);
  EXPECT_TRUE(ev.skipped);
  EXPECT_TRUE(open("s1").empty());
  held.Release();
  EXPECT_EQ(fleet::evaluate(db, now).opened, 1);
  // Through the command: a run that meets another ends at once with success.
  store::NamedLock again(other, fleet::evaluateLock, 0);
  Answer a = Tavrion({"alert", "evaluate"});
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.env["results"]["alert"][0], (json{{"opened", 0}, {"resolved", 0}}));
}

// A notification that cannot be recorded does not undo its alert and is
// not tried again; nothing of it is left half stored (inbox entries that
// would pass for raised without their deliveries), and the run says so.
TEST_F(Alerts, EventsThatCannotBeStoredLeaveTheirAlertsWithoutThem) {
  db.Exec("DELETE FROM webhooks");
  db.Exec("INSERT INTO webhooks (id, name, url, state, event_types) VALUES "
          "('ops', 'ops', 'https://hook.example/x', 'enable', '[\"alert_opened\",\"alert_resolved\"]')");
  server("s1", "web1", now, "disk_pct = 95");
  server("s2", "web2", now, "mem_pct = 99");
  db.Exec("ALTER TABLE webhook_deliveries RENAME COLUMN payload TO payload_gone");
  auto r = RunTavrion({"alert", "evaluate", "--output=json"});
  db.Exec("ALTER TABLE webhook_deliveries RENAME COLUMN payload_gone TO payload");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(text::ParseJSON(r.out)["results"]["alert"][0], (json{{"opened", 2}, {"resolved", 0}}));
  EXPECT_NE(r.err.find("warning: could not record the notifications: "), std::string::npos) << r.err;
  EXPECT_EQ(open("s1"), std::vector<std::string>{"disk"});
  EXPECT_EQ(open("s2"), std::vector<std::string>{"memory"});
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications")->Int(0), 0);
  EXPECT_EQ(fleet::evaluate(db, now).opened, 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications")->Int(0), 0);
  // The next change is told as usual.
  db.Exec("UPDATE servers SET disk_pct = 10 WHERE id = 's1'");
  EXPECT_EQ(fleet::evaluate(db, now).resolved, 1);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'alert_resolved'")->Int(0), 1);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM webhook_deliveries")->Int(0), 1);
}
