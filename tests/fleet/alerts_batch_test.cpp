// Alert evaluation writes its changes and raises their events together; it
// must store exactly what the former evaluation stored, one statement after
// another for each alert and each event. That evaluation is kept here as the
// reference and both run over the same fleet.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fixture.hpp"
#include "fleet/alerts.hpp"
#include "notify/fanout.hpp"

using namespace fleet_test;
using namespace std::chrono;

namespace {

// ---- the former evaluation, an event at a time ----
namespace former {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }
const char* const subscribed = "LOCATE(CAST(? AS BINARY), CAST(event_types AS BINARY)) > 0";
std::string quoted(std::string_view type) { return "\"" + std::string(type) + "\""; }

struct Job {
  std::string id;
  const char* channel;
};

void queue(store::Db& db, const std::vector<Job>& jobs, std::string_view type, const json& params) {
  std::string payload = notify::Payload(type, params);
  for (const Job& j : jobs)
    db.Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES (?, ?, ?, ?, ?)",
            {secret::NewUUID(), j.id, j.channel, type, payload});
}

void fireAdmins(store::Db& db, std::string_view type, std::string_view severity, json params, std::string_view link,
                seconds window, std::string_view key) {
  if (!key.empty()) {
    params["key"] = std::string(key);
    std::string needle = "\"key\":" + text::Canonical(json(std::string(key)));
    if (db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = ? AND created_at > NOW() - INTERVAL ? SECOND"
                    " AND LOCATE(CAST(? AS BINARY), CAST(params AS BINARY)) > 0",
                    {type, static_cast<long long>(window.count()), needle})
            ->Int(0) > 0)
      return;
  }
  std::string encoded = text::Canonical(params);
  for (const auto& u : db.Query("SELECT username FROM users WHERE state = 'enable'"))
    db.Exec("INSERT INTO notifications (id, panel, username, type, severity, params, link)"
            " VALUES (?, 'admin', ?, ?, ?, ?, ?)",
            {secret::NewUUID(), u.Str(0), type, severity, encoded,
             link.empty() ? store::Param(nullptr) : store::Param(link)});
  std::vector<Job> jobs;
  for (const auto& d : db.Query(std::string("SELECT id, email, url FROM webhooks WHERE state = 'enable'"
                                            " AND account_id IS NULL AND ") +
                                    subscribed + " ORDER BY created_at, id",
                                {quoted(type)})) {
    if (present(d.OptStr(2))) jobs.push_back({d.Str(0), "http"});
    if (present(d.OptStr(1))) jobs.push_back({d.Str(0), "email"});
  }
  queue(db, jobs, type, params);
}

void fireAccount(store::Db& db, const std::string& account, std::string_view type, const json& params) {
  std::vector<Job> jobs;
  for (const auto& d : db.Query(std::string("SELECT id, email, url FROM webhooks WHERE account_id = ?"
                                            " AND state = 'enable' AND ") +
                                    subscribed + " ORDER BY created_at, id",
                                {account, quoted(type)})) {
    if (present(d.OptStr(2))) jobs.push_back({d.Str(0), "http"});
    if (!present(d.OptStr(1))) continue;
    int64_t sent = db.QueryRow("SELECT COUNT(*) FROM webhook_deliveries d JOIN webhooks w ON w.id = d.webhook_id"
                               " WHERE w.account_id = ? AND w.email = ? AND d.channel = 'email'"
                               " AND d.created_at > NOW() - INTERVAL 1 DAY",
                               {account, *d.OptStr(1)})
                       ->Int(0);
    if (sent < 20) jobs.push_back({d.Str(0), "email"});
  }
  if (jobs.empty()) return;
  std::string day = db.QueryRow("SELECT CURDATE()")->Str(0);
  auto n = static_cast<long long>(jobs.size());
  db.Exec("INSERT INTO account_delivery_log (account_id, day, n) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE n = n + VALUES(n)",
          {account, day, n});
  if (db.QueryRow("SELECT n FROM account_delivery_log WHERE account_id = ? AND day = ?", {account, day})->Int(0) > 300) {
    db.Exec("UPDATE account_delivery_log SET n = n - ? WHERE account_id = ? AND day = ?", {n, account, day});
    return;
  }
  queue(db, jobs, type, params);
}

fleet::Evaluation evaluate(store::Db& db, store::Time now) {
  fleet::Evaluation ev;
  fleet::ThresholdMap global = fleet::Thresholds(db);
  std::vector<fleet::serverSnapshot> snapshots = fleet::readSnapshots(db);
  db.Exec("UPDATE server_actions SET state = 'expired', result = 'no answer from the server', finished_at = NOW() "
          "WHERE state IN ('pending', 'sent') AND created_at < NOW() - INTERVAL 15 MINUTE");
  std::map<std::pair<std::string, std::string>, std::string> open;
  for (const store::Row& r :
       db.Query("SELECT id, server_id, kind FROM alerts WHERE resolved_at IS NULL ORDER BY opened_at, id"))
    open.emplace(std::make_pair(r.Str(1), r.Str(2)), r.Str(0));
  std::map<std::string, fleet::ThresholdMap> perAccount;
  for (const fleet::serverSnapshot& s : snapshots) {
    if (s.maintenance) continue;
    const fleet::ThresholdMap* t = &global;
    if (s.account_id) {
      auto it = perAccount.find(*s.account_id);
      if (it == perAccount.end()) it = perAccount.emplace(*s.account_id, fleet::ThresholdsFor(db, *s.account_id)).first;
      t = &it->second;
    }
    std::string link = "/server?name=" + s.name, device = s.name.substr(s.name.rfind('.') + 1);
    for (const fleet::condition& c : fleet::conditions(*t, now, s)) {
      seconds window = s.account_id ? hours(1) : seconds(0);
      std::string key = s.account_id ? "alert:" + s.name + ":" + c.kind : "";
      auto it = open.find({s.id, c.kind});
      if (c.active && it == open.end()) {
        std::string id = secret::NewUUID();
        db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail) VALUES (?, ?, ?, ?, ?)",
                {id, s.id, c.kind, c.severity, text::clip(c.detail, 255)});
        open.emplace(std::make_pair(s.id, c.kind), id);
        fireAdmins(db, "alert_opened", c.severity, json{{"server", s.name}, {"kind", c.kind}, {"detail", c.detail}},
                   link, window, key);
        if (s.account_id)
          fireAccount(db, *s.account_id, "alert_opened",
                      json{{"device", device}, {"kind", c.kind}, {"severity", c.severity}, {"detail", c.detail}});
        ++ev.opened;
      } else if (!c.active && it != open.end()) {
        if (db.Exec("UPDATE alerts SET resolved_at = NOW() WHERE id = ? AND resolved_at IS NULL", {it->second}) != 1)
          continue;
        open.erase(it);
        fireAdmins(db, "alert_resolved", "info", json{{"server", s.name}, {"kind", c.kind}}, link, window, key);
        if (s.account_id)
          fireAccount(db, *s.account_id, "alert_resolved", json{{"device", device}, {"kind", c.kind}});
        ++ev.resolved;
      }
    }
  }
  return ev;
}

}  // namespace former

class AlertsBatch : public NotifiedFleet<AlertsBatch> {
 public:
  static constexpr const char* databaseName = "alerts_batch";

 protected:
  void exec(const std::string& sql, const store::Params& p = {}) { db.Exec(sql, p); }

  void server(const std::string& id, const std::string& name, const std::string& account, store::Time seen,
              const std::string& set) {
    exec("INSERT INTO servers (id, name, account_id, enrolled_at, last_seen_at, load1, cpu_count, mem_pct, disk_pct) "
         "VALUES (?, ?, ?, ?, ?, 0.1, 2, 10, 10)",
         {id, name, account.empty() ? store::Param(nullptr) : store::Param(account), now - hours(24), seen});
    if (!set.empty()) exec("UPDATE servers SET " + set + " WHERE id = ?", {id});
  }
  void openAlert(const std::string& server, const std::string& kind, const std::string& age = "10 MINUTE") {
    exec("INSERT INTO alerts (id, server_id, kind, severity, detail, opened_at) VALUES (?, ?, ?, 'danger', 'x', "
         "NOW() - INTERVAL " + age + ")",
         {secret::NewUUID(), server, kind});
  }
  void hook(const std::string& id, const char* email, const char* url, const std::string& types,
            const char* account = nullptr, const char* state = "enable") {
    exec("INSERT INTO webhooks (id, name, event_types, email, url, account_id, state, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, NOW() - INTERVAL 1 DAY)",
         {id, "hook-" + id, types, email, url, account, state});
  }

  // The same fleet each time: the corners of the fan-out by hand, and a few
  // hundred servers more so that every write takes more than one statement.
  void build() {
    for (const char* t : {"webhook_deliveries", "notifications", "account_delivery_log", "webhooks", "servers",
                          "accounts", "users", "alert_settings"})
      exec(std::string("DELETE FROM ") + t);
    exec("INSERT INTO users (id, username, email, password, state) VALUES ('u1', 'ann', 'a@x', 'x', 'enable'), "
         "('u2', 'bob', 'b@x', 'x', 'enable'), ('u3', 'cid', 'c@x', 'x', 'disable')");
    exec("INSERT INTO alert_settings (name, value) VALUES ('mem_pct', 80)");
    for (const char* a : {"shop", "mail", "busy", "big", "quiet"})
      exec("INSERT INTO accounts (id, username, email, password) VALUES (?, ?, ?, 'x')",
           {std::string("acc-") + a, a, std::string(a) + "@x"});
    exec("INSERT INTO account_alert_settings (account_id, name, value) VALUES ('acc-shop', 'disk_pct', 70)");

    const std::string both = R"(["alert_opened","alert_resolved"])";
    hook("a1", "oncall@x", "https://a1", both);
    hook("a2", nullptr, "https://a2", R"(["alert_opened"])");
    hook("a3", "audit@x", "", R"(["alert_resolved"])");
    hook("a4", "off@x", "https://a4", both, nullptr, "disable");
    hook("a5", "r@x", "https://a5", R"(["fleet_report"])");
    hook("s1", "shop@x", "https://s1", both, "acc-shop");
    // One address in two spellings: the database takes them as one.
    hook("m1", "Ops@Mail.example", "https://m1", R"(["alert_opened"])", "acc-mail");
    hook("m2", "ops@mail.example", nullptr, R"(["alert_opened"])", "acc-mail");
    hook("m3", "else@mail.example", nullptr, R"(["alert_opened"])", "acc-mail", "disable");
    for (int i = 0; i < 18; ++i)
      exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, status) "
           "VALUES (?, 'm1', 'email', 'alert_opened', '{}', 'delivered')",
           {"m1-" + std::to_string(i)});
    exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload, created_at) "
         "VALUES ('m1-old', 'm1', 'email', 'alert_opened', '{}', NOW() - INTERVAL 25 HOUR)");
    hook("p1", "busy@x", "https://p1", R"(["alert_opened"])", "acc-busy");
    hook("q1", nullptr, "https://q1", R"(["alert_resolved"])", "acc-busy");
    exec("INSERT INTO account_delivery_log (account_id, day, n) VALUES ('acc-busy', CURDATE(), 297)");
    hook("g1", "big@x", "https://g1", both, "acc-big");
    hook("g2", nullptr, "https://g2", both, "acc-big");

    // Devices: the account near its ceiling takes the first opening (299),
    // not the second (301), then the resolution (300).
    server("b1", "busy.b1", "acc-busy", now, "disk_pct = 95");
    server("b2", "busy.b2", "acc-busy", now, "disk_pct = 95");
    server("b3", "busy.b3", "acc-busy", now, "");
    openAlert("b3", "disk");
    // 18 e-mails to the address today: the first opening mails both
    // spellings (the 19th and 20th), the second none.
    server("c1", "mail.a", "acc-mail", now, "disk_pct = 95");
    server("c2", "mail.b", "acc-mail", now, "disk_pct = 95");
    // The account's own disk threshold is 70; the administrators heard of
    // shop.db's disk ten minutes ago, of shop.old's two hours ago.
    server("d1", "shop.db", "acc-shop", now, "disk_pct = 75");
    server("d2", "shop.old", "acc-shop", now, "disk_pct = 75");
    server("d3", "shop.web", "acc-shop", now, "disk_pct = 95");
    server("d4", "quiet.box", "acc-quiet", now, "disk_pct = 95");
    for (auto [key, age] : {std::pair{"alert:shop.db:disk", "10 MINUTE"}, std::pair{"alert:shop.old:disk", "2 HOUR"}})
      exec("INSERT INTO notifications (id, panel, username, type, severity, params, created_at) VALUES "
           "(?, 'admin', 'ann', 'alert_opened', 'danger', ?, NOW() - INTERVAL " + std::string(age) + ")",
           {secret::NewUUID(), text::Canonical(json{{"key", key}, {"kind", "disk"}})});
    // Panel servers: each condition, maintenance, silence and a server
    // never heard from.
    server("e1", "web1", "", now - minutes(10), "disk_pct = 99");
    server("e2", "web2", "", now, "maintenance = 1, disk_pct = 99");
    server("e3", "web3", "", now - minutes(30), "mem_pct = 99");
    openAlert("e3", "disk");
    server("e4", "web4", "", now, "mem_pct = 85");
    server("e5", "web5", "", now, "load1 = 9, cpu_count = 2");
    server("e6", "web6", "", now, "cert_days_left = 3, cert_port = 8443");
    server("e7", "web7", "", now, "failed_units = 'a.service,b@c.service'");
    server("e8", "web8", "", now, "last_seen_at = NULL, load1 = NULL, cpu_count = NULL, mem_pct = NULL, "
                                  "disk_pct = NULL");
    server("e9", "web9", "", now, "");
    openAlert("e9", "memory");
    openAlert("e9", "load", "20 MINUTE");
    // Hundreds more: a big account's devices among them, which pass its
    // ceiling part of the way through.
    for (int i = 0; i < 600; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "g%03d", i);
      bool device = i % 3 == 0;
      std::string set = i % 4 != 3 ? "disk_pct = 92" : "disk_pct = 20";
      if (i % 2) set += ", mem_pct = 97";
      if (i % 9 == 0) set += ", failed_units = 'x.service'";
      server(id, device ? std::string("big.") + id : std::string("gen-") + id, device ? "acc-big" : "",
             i % 17 == 0 ? now - minutes(8) : now, set);
      if (i % 5 == 0) openAlert(id, "load");
    }
  }

  // Between the runs: disks and memory empty and fill again, and shop.web's
  // disk goes back to full within the hour (its administrators are told
  // once).
  void change(int run) {
    if (run == 1) {
      exec("UPDATE servers SET disk_pct = 10, mem_pct = 10 WHERE name LIKE 'gen-%' OR name LIKE 'big.%'");
      exec("UPDATE servers SET disk_pct = 10 WHERE name IN ('shop.web', 'busy.b1')");
      exec("UPDATE servers SET disk_pct = 96 WHERE name IN ('mail.a', 'web9') OR name LIKE 'gen-g__5'");
      exec("UPDATE servers SET last_seen_at = ? WHERE name IN ('web1', 'web3')", {now});
      exec("UPDATE servers SET maintenance = 0 WHERE name = 'web2'");
    } else {
      exec("UPDATE servers SET disk_pct = 95 WHERE name IN ('shop.web', 'busy.b1')");
      exec("UPDATE servers SET disk_pct = 95 WHERE (name LIKE 'gen-%' OR name LIKE 'big.%') "
           "AND MOD(CAST(SUBSTRING(id, 2) AS UNSIGNED), 2) = 0");
    }
  }

  // What the runs stored, without the random ids and the clock.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto add = [&](const std::string& table, const std::string& sql) {
      for (const store::Row& r : db.Query(sql)) {
        std::string line = table;
        for (std::size_t i = 0; i < r.size(); ++i) line += "|" + r.OptStr(i).value_or("NULL");
        out.push_back(line);
      }
    };
    add("alert", "SELECT server_id, kind, severity, detail, resolved_at IS NULL FROM alerts");
    add("notification", "SELECT panel, username, type, severity, params, link, read_at FROM notifications");
    add("delivery", "SELECT webhook_id, channel, event_type, payload, status, attempts, next_attempt_at <= NOW() "
                    "FROM webhook_deliveries");
    add("day", "SELECT account_id, day, n FROM account_delivery_log");
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Runs {
    std::vector<fleet::Evaluation> counts;
    std::vector<std::vector<std::string>> stored;
  };

  template <class Evaluate>
  Runs threeRuns(Evaluate evaluate) {
    build();
    Runs r;
    for (int run = 0; run < 3; ++run) {
      if (run) change(run);
      r.counts.push_back(evaluate());
      r.stored.push_back(stored());
    }
    return r;
  }
};

std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string out;
  for (std::size_t i = 0; i < missing.size() && i < 10; ++i) out += "missing " + missing[i] + "\n";
  for (std::size_t i = 0; i < extra.size() && i < 10; ++i) out += "extra   " + extra[i] + "\n";
  return out;
}

}  // namespace

TEST_F(AlertsBatch, StoresWhatTheFormerEvaluationStored) {
  Runs want = threeRuns([&] { return former::evaluate(db, now); });
  Runs got = threeRuns([&] { return fleet::evaluate(db, now); });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    EXPECT_EQ(got.counts[run].opened, want.counts[run].opened);
    EXPECT_EQ(got.counts[run].resolved, want.counts[run].resolved);
    EXPECT_EQ(got.stored[run].size(), want.stored[run].size());
    EXPECT_EQ(diff(want.stored[run], got.stored[run]), "");
  }
  // The fleet reaches the corners it is built for.
  const auto& first = want.stored[0];
  auto has = [&](const std::string& line) { return std::find(first.begin(), first.end(), line) != first.end(); };
  EXPECT_TRUE(has("day|acc-busy|" + db.QueryRow("SELECT CURDATE()")->Str(0) + "|300"));
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& l) {
                            return l.rfind("delivery|m", 0) == 0 && l.find("|email|") != l.npos &&
                                   l.find("|{}|") == l.npos;
                          }),
            2);
  EXPECT_EQ(db.QueryRow("SELECT n FROM account_delivery_log WHERE account_id = 'acc-big'")->Int(0), 300);
  EXPECT_GT(want.counts[0].opened, 500);
  EXPECT_GT(want.counts[1].resolved, 500);
}
