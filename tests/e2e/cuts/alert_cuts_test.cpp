// Writers of rows that raise events: `alert evaluate` (alerts opened and
// resolved a batch at a time), `fleet report`, `user totpDisable` and
// `loginHistory record` and `revoke`. Each is cut at every place between
// its steps, and the database is taken from under `alert evaluate` in the
// middle of a run, then the next ordinary run: every change stands with
// its events (inbox entries and deliveries), once, or is not made and the
// next run makes it; none is told twice and none without its change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "../../fleet/lock_waits.hpp"
#include "core/totp/totp.hpp"
#include "cuts.hpp"
#include "geoip_files.hpp"
#include "own_database.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "totp_codes.hpp"

namespace alert_cuts {

using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// A place reached the `nth` time: the runs below pass a batch or two
// before they are cut.
struct Place {
  const char* name;
  int nth;
};

cuts::Cut cutAt(const std::vector<std::string>& args, const Place& p, const cuts::Signal& sig, const TempDir& tmp,
                const std::string& input = "", const std::vector<std::string>& prefix = {}) {
  std::string place = std::string(p.name) + "@" + std::to_string(p.nth);
  cuts::Cut c = cuts::RunCut(args, place, sig, tmp.file("mark"), input, {}, prefix);
  cuts::ExpectCut(c, place, sig);
  return c;
}

// The rows' database, on the server the suite shares or on a server of the
// table's own (for the rows that kill it).
class Rows {
 public:
  explicit Rows(const std::string& tag) : database_(tag) {
    testing_support::ApplySchema();
    reconnect();
  }
  void reconnect() { db_.emplace(store::Open()); }
  store::Db& db() { return *db_; }
  void exec(const std::string& sql, const store::Params& p = {}) { db_->Exec(sql, p); }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db_->QueryRow(sql, p)->Int(0); }
  const std::string& name() const { return database_.name(); }

  // Three enabled operators (and one disabled) and the administrators'
  // destination with an address and a URL, subscribed to every event here.
  void people() {
    for (const char* t : {"webhook_deliveries", "notifications", "account_delivery_log", "alerts", "servers",
                          "webhooks", "accounts", "users", "login_history", "audit_log"})
      exec(std::string("DELETE FROM ") + t);
    exec("INSERT INTO users (id, username, email, password, state) VALUES ('u1', 'ops1', 'o1@x', 'x', 'enable'), "
         "('u2', 'ops2', 'o2@x', 'x', 'enable'), ('u3', 'ops3', 'o3@x', 'x', 'enable'), "
         "('u4', 'gone', 'g@x', 'x', 'disable')");
    exec("INSERT INTO webhooks (id, name, event_types, email, url) VALUES ('hook-admin', 'ops', "
         "'[\"alert_opened\",\"alert_resolved\",\"fleet_report\",\"totp_disabled\",\"login_new_country\","
         "\"session_revoked\"]', 'oncall@example.com', 'https://hooks.example.com/ops')");
  }

  // `servers` enrolled servers, all silent for an hour; every tenth a
  // customer's device, ten to an account, each account with a destination
  // of its own (a URL: its e-mails would meet their daily limit).
  void fleet(int servers) {
    people();
    int accounts = servers / 100;
    std::string seq = "seq_0_to_" + std::to_string(servers - 1);
    exec("INSERT INTO accounts (id, username, email, password) SELECT CONCAT('acc-', seq), CONCAT('shop', seq), "
         "CONCAT('shop', seq, '@example.com'), 'x' FROM seq_0_to_" + std::to_string(accounts - 1));
    exec("INSERT INTO webhooks (id, name, event_types, url, account_id) SELECT CONCAT('hook-', seq), "
         "CONCAT('shop', seq), '[\"alert_opened\",\"alert_resolved\"]', CONCAT('https://shop', seq, "
         "'.example.com/hook'), CONCAT('acc-', seq) FROM seq_0_to_" + std::to_string(accounts - 1));
    exec("INSERT INTO servers (id, name, account_id, enrolled_at, last_seen_at) SELECT CONCAT('id-', LPAD(seq, 5, '0')), "
         "IF(seq MOD 10 = 0, CONCAT('shop', seq DIV 100, '.dev', seq), CONCAT('srv', seq)), "
         "IF(seq MOD 10 = 0, CONCAT('acc-', seq DIV 100), NULL), NOW() - INTERVAL 1 DAY, NOW() - INTERVAL 1 HOUR "
         "FROM " + seq);
  }

  // Each server has had one alert at most (offline); it and its events
  // agree: an alert has one `alert_opened` per enabled operator, two
  // deliveries to the administrators' destination and, for a device, one
  // to its account's; a resolved one the same of `alert_resolved`; a
  // server without an alert has no event. Gives "" or what disagrees.
  std::string disagreements() {
    std::map<std::string, std::map<std::string, int64_t>> seen;  // server or device, what, how many
    for (const store::Row& r : db_->Query("SELECT s.name, a.resolved_at IS NULL FROM alerts a JOIN servers s ON s.id = a.server_id"))
      ++seen[r.Str(0)][r.Bool(1) ? "open alert" : "resolved alert"];
    for (const store::Row& r : db_->Query("SELECT JSON_VALUE(params, '$.server'), type, COUNT(*) FROM notifications "
                                          "WHERE type LIKE 'alert_%' GROUP BY 1, 2"))
      seen[r.Str(0)][r.Str(1) + " inbox"] = r.Int(2);
    for (const store::Row& r : db_->Query(
             "SELECT IF(webhook_id = 'hook-admin', JSON_VALUE(payload, '$.params.server'), "
             "CONCAT(JSON_VALUE(payload, '$.params.device'), '@', webhook_id)), event_type, COUNT(*) "
             "FROM webhook_deliveries WHERE event_type LIKE 'alert_%' GROUP BY 1, 2"))
      seen[r.Str(0)][r.Str(1) + " deliveries"] = r.Int(2);
    std::map<std::string, std::string> hookOf;  // device to its account's destination
    for (const store::Row& r : db_->Query("SELECT name, CONCAT('hook-', SUBSTRING(account_id, 5)) FROM servers "
                                          "WHERE account_id IS NOT NULL"))
      hookOf[r.Str(0)] = r.Str(1);

    std::string out;
    int shown = 0;
    for (const store::Row& r : db_->Query("SELECT name FROM servers ORDER BY id")) {
      std::string name = r.Str(0);
      auto& s = seen[name];
      bool open = s["open alert"] == 1, resolved = s["resolved alert"] == 1;
      bool any = open || resolved;
      std::map<std::string, int64_t> want{{"open alert", open}, {"resolved alert", resolved},
                                          {"alert_opened inbox", any ? 3 : 0}, {"alert_opened deliveries", any ? 2 : 0},
                                          {"alert_resolved inbox", resolved ? 3 : 0},
                                          {"alert_resolved deliveries", resolved ? 2 : 0}};
      std::map<std::string, int64_t> got = s;
      auto hook = hookOf.find(name);
      if (hook != hookOf.end()) {
        std::string device = name.substr(name.rfind('.') + 1) + "@" + hook->second;
        auto& d = seen[device];
        want["account alert_opened"] = any ? 1 : 0;
        want["account alert_resolved"] = resolved ? 1 : 0;
        got["account alert_opened"] = d["alert_opened deliveries"];
        got["account alert_resolved"] = d["alert_resolved deliveries"];
      }
      for (const auto& [what, n] : want) {
        if (got[what] == n) continue;
        if (++shown <= 8)
          out += name + ": " + std::to_string(got[what]) + " " + what + ", not " + std::to_string(n) + "\n";
      }
    }
    if (shown > 8) out += std::to_string(shown - 8) + " more\n";
    return out;
  }

  int64_t alerts(bool open) {
    return count(std::string("SELECT COUNT(*) FROM alerts WHERE resolved_at IS ") + (open ? "NULL" : "NOT NULL"));
  }

 private:
  testing_support::TestDatabase database_;
  std::optional<store::Db> db_;
};

constexpr int fleetSize = 3000;  // six batches of 500

proc::Result evaluate() { return testing_support::RunTavrion({"alert", "evaluate", "--output=json"}); }

// The next ordinary run, once the run cut before it has let go of the lock
// of evaluation: a run cut inside a transaction holds it until the server
// has undone that transaction, and a run that finds it held leaves the
// work to the holder (as the next minute's run would find it free).
proc::Result evaluateAgain(Rows& rows) {
  auto until = Clock::now() + std::chrono::seconds(60 * testing_support::Slowdown);
  while (rows.count("SELECT IS_FREE_LOCK('tavrion-alert-evaluate')") != 1 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return evaluate();
}

void expectEvaluated(const proc::Result& r, int opened, int resolved) {
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  text::json env = testing_support::Envelope(r);
  EXPECT_EQ(env["results"]["alert"][0], (text::json{{"opened", opened}, {"resolved", resolved}}));
}

class AlertCuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cuts::AdoptOrphans();
    rows = new Rows("alert_cuts");
  }
  static void TearDownTestSuite() {
    delete rows;
    rows = nullptr;
  }
  static inline Rows* rows = nullptr;
  TempDir tmp;
};

// The places of one batch of `alert evaluate`, the second time each is
// reached, and the alerts of the batches committed before it: its alert
// rows written, the administrators' inbox entries of its events written,
// all its events written, its transaction committed.
const struct {
  Place place;
  int standing;
} evaluatePlaces[] = {
    {{"alert.rows_written", 2}, 500},
    {{"notify.inbox_written", 2}, 500},
    {{"alert.events_written", 2}, 500},
    {{"alert.batch_committed", 2}, 1000},
};

TEST_F(AlertCuts, EvaluateCutAtEachStepOfABatch) {
  CUTS_REQUIRE_CUT_POINTS();
  for (const auto& [place, standing] : evaluatePlaces) {
    for (const cuts::Signal& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(std::string(place.name) + ":" + sig.name);
      // Every server silent: each opens an alert.
      rows->fleet(fleetSize);
      cutAt({"alert", "evaluate"}, place, sig, tmp);
      EXPECT_EQ(rows->alerts(true), standing);
      EXPECT_EQ(rows->disagreements(), "");
      expectEvaluated(evaluateAgain(*rows), fleetSize - standing, 0);
      EXPECT_EQ(rows->alerts(true), fleetSize);
      EXPECT_EQ(rows->disagreements(), "");

      // Every server back: each resolves its alert.
      rows->exec("UPDATE servers SET last_seen_at = NOW()");
      cutAt({"alert", "evaluate"}, place, sig, tmp);
      EXPECT_EQ(rows->alerts(false), standing);
      EXPECT_EQ(rows->disagreements(), "");
      expectEvaluated(evaluateAgain(*rows), 0, fleetSize - standing);
      EXPECT_EQ(rows->alerts(false), fleetSize);
      EXPECT_EQ(rows->disagreements(), "");
      EXPECT_TRUE(cuts::Leftovers().empty());
    }
  }
}

// Holds the row of a server of the third batch (a share lock on it is
// what inserting its alert takes first) from before the run until the
// run's connection waits for it: then the third batch is under way, two
// are committed. Gives the run's connection.
class BatchHold {
 public:
  explicit BatchHold(Rows& r) : rows_(r), hold_(store::Open()), watch_(store::Open()) {
    hold_.Simple("START TRANSACTION");
    hold_.Query("SELECT id FROM servers WHERE id = 'id-01200' FOR UPDATE");
  }
  // The run's connection once it waits for the held row; 0 if it never did.
  unsigned long waiting(const std::atomic<bool>& ended) {
    auto until = Clock::now() + std::chrono::seconds(60 * testing_support::Slowdown);
    while (!ended && Clock::now() < until) {
      for (const store::Row& r : watch_.Query("SELECT id FROM information_schema.processlist WHERE db = ? AND id <> ? "
                                              "AND id <> CONNECTION_ID()",
                                              {rows_.name(), fleet_test::ConnectionID(hold_)})) {
        auto id = static_cast<unsigned long>(r.Int(0));
        if (fleet_test::WaitingTransaction(watch_, id)) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  void release() { hold_.Simple("ROLLBACK"); }
  store::Db& watch() { return watch_; }

 private:
  Rows& rows_;
  store::Db hold_, watch_;
};

// The run's connection killed (by the server's KILL, as an administrator,
// a failover or a timeout ends it) in the middle of its third batch.
TEST_F(AlertCuts, EvaluateLosesItsConnectionMidRun) {
  rows->fleet(fleetSize);
  proc::Result run;
  std::atomic<bool> ended{false};
  {
    BatchHold hold(*rows);
    std::thread t([&] {
      run = evaluate();
      ended = true;
    });
    unsigned long id = hold.waiting(ended);
    if (id) hold.watch().Simple("KILL " + std::to_string(id));
    t.join();
    ASSERT_NE(id, 0u) << "the run never waited for the held row:\n" << run.out << run.err;
    hold.release();
  }
  EXPECT_NE(run.exitCode, 0) << run.out;
  EXPECT_EQ(testing_support::Envelope(run)["errors"]["code"], "db_error") << run.out;
  EXPECT_EQ(rows->alerts(true), 1000);
  EXPECT_EQ(rows->disagreements(), "");
  expectEvaluated(evaluateAgain(*rows), fleetSize - 1000, 0);
  EXPECT_EQ(rows->disagreements(), "");
  EXPECT_TRUE(cuts::Leftovers().empty());
}

// The day's report: its inbox entries and deliveries are its only rows.
// Cut between the two, it must leave neither, or its duplicate test would
// take the report for sent and its destinations would never hear of it.
TEST_F(AlertCuts, FleetReportCutBetweenItsInboxAndItsDeliveries) {
  CUTS_REQUIRE_CUT_POINTS();
  for (const cuts::Signal& sig : cuts::KillAndHangUp()) {
    SCOPED_TRACE(sig.name);
    rows->people();
    cutAt({"fleet", "report"}, {"notify.inbox_written", 1}, sig, tmp);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM notifications"), 0);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM webhook_deliveries"), 0);
    auto again = testing_support::RunTavrion({"fleet", "report"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM notifications WHERE type = 'fleet_report'"), 3);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM webhook_deliveries WHERE event_type = 'fleet_report'"), 2);
    EXPECT_TRUE(cuts::Leftovers().empty());
  }
}

// Turning an operator's second factor off: once it is off no code proves
// the operator again, so a run cut after the change and before its notice
// would leave it off for good without a word.
TEST_F(AlertCuts, SecondFactorOffCutBeforeItsNotice) {
  CUTS_REQUIRE_CUT_POINTS();
  for (const cuts::Signal& sig : cuts::KillAndHangUp()) {
    SCOPED_TRACE(sig.name);
    rows->people();
    std::string secret = totp::GenerateSecret();
    rows->exec("UPDATE users SET totp = ? WHERE username = 'ops1'", {secret});
    testing_support::TotpCodes codes(secret, std::chrono::seconds(10));
    cutAt({"user", "totpDisable", "--username=ops1"}, {"totp.disabled", 1}, sig, tmp, codes.next() + "\n");
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM users WHERE username = 'ops1' AND totp IS NOT NULL"), 1);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM notifications"), 0);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.totpDisable'"), 0);
    auto again = testing_support::RunTavrion({"user", "totpDisable", "--username=ops1"}, codes.next() + "\n");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM users WHERE username = 'ops1' AND totp IS NULL"), 1);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM notifications WHERE type = 'totp_disabled'"), 3);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM webhook_deliveries WHERE event_type = 'totp_disabled'"), 2);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.totpDisable'"), 1);
    EXPECT_TRUE(cuts::Leftovers().empty());
  }
}

// The login history's commands see the install root's country files and
// the administrators' session folder: a mount namespace of the run's own
// with the test's folder as the install root.
class LoginCuts : public AlertCuts {
 protected:
  void SetUp() override {
    rows->people();
    using testing_support::GeoV4;
    std::filesystem::create_directories(tmp.file("root/data/geoip"));
    std::filesystem::create_directories(tmp.file("root/webapp/admin/sessions"));
    std::ofstream(tmp.file("root/data/geoip/country_ipv4.bin"))
        << GeoV4("10.0.0.0", "10.255.255.255", "FR") + GeoV4("12.0.0.0", "12.0.0.255", "DE");
    std::ofstream(tmp.file("root/data/geoip/country_ipv6.bin"));
    std::ofstream(tmp.file("root/data/geoip/country_names.json"))
        << R"({"FR": {"fr": "France", "en": "France"}, "DE": {"fr": "Allemagne", "en": "Germany"}})";
  }
  std::vector<std::string> inRoot() const {
    static const char* script =
        "set -e\n"
        "mkdir -p /quillbar\n"
        "mount -t tmpfs tmpfs /quillbar\n"
        "mkdir /quillbar/tavrion\n"
        "mount --bind \"$0\" /quillbar/tavrion\n"
        "exec \"$@\"\n";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, tmp.file("root")};
  }
  proc::Result run(const std::vector<std::string>& args) {
    proc::Spec s;
    s.argv = inRoot();
    s.argv.push_back(testing_support::TavrionBin());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    std::vector<std::string> e;
    for (char** p = ::environ; *p; ++p) e.emplace_back(*p);
    s.env = e;
    return proc::Run(s);
  }
  std::vector<std::string> login(const std::string& ip, const std::string& session) {
    return {"loginHistory", "record", "--panel=admin", "--username=ann", "--ip=" + ip, "--sessionId=" + session};
  }
  int64_t notices(const char* type) {
    return rows->count("SELECT COUNT(*) FROM notifications WHERE type = ?", {type});
  }
};

// A login from another country than the last: the login's row and its
// notice stand together or neither does.
TEST_F(LoginCuts, LoginFromANewCountryCutBeforeItsNotice) {
  CUTS_REQUIRE_CUT_POINTS();
  for (const cuts::Signal& sig : cuts::KillAndHangUp()) {
    SCOPED_TRACE(sig.name);
    for (const char* t : {"login_history", "notifications", "webhook_deliveries"})
      rows->exec(std::string("DELETE FROM ") + t);
    ASSERT_EQ(run(login("10.0.0.1", "sessionfromfrance01")).exitCode, 0);
    cutAt(login("12.0.0.1", "sessionfromgermany1"), {"login.recorded", 1}, sig, tmp, "", inRoot());
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM login_history"), 1);
    EXPECT_EQ(notices("login_new_country"), 0);
    auto again = run(login("12.0.0.1", "sessionfromgermany1"));
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM login_history WHERE country_code = 'DE'"), 1);
    EXPECT_EQ(notices("login_new_country"), 3);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM webhook_deliveries WHERE event_type = 'login_new_country'"), 2);
    EXPECT_TRUE(cuts::Leftovers().empty());
  }
}

// Ending a session: its file removed, then its entry marked with its
// journal row and its notice. Cut after the removal, the next revocation
// marks and tells; cut after the mark, nothing of the mark stands, or the
// next revocation, finding it marked, would never tell.
TEST_F(LoginCuts, SessionRevocationCutAtEachStep) {
  CUTS_REQUIRE_CUT_POINTS();
  const std::string session = "sessiontoberevoked01";
  const std::string file = tmp.file("root/webapp/admin/sessions/sess_" + session);
  for (const Place& place : {Place{"login.session_file_removed", 1}, Place{"login.revoked", 1}}) {
    for (const cuts::Signal& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(std::string(place.name) + ":" + sig.name);
      for (const char* t : {"login_history", "notifications", "webhook_deliveries", "audit_log"})
        rows->exec(std::string("DELETE FROM ") + t);
      rows->exec("INSERT INTO login_history (id, panel, username, ip, session_id) VALUES ('l1', 'admin', 'ann', "
                 "'10.0.0.1', ?)",
                 {session});
      std::ofstream(file) << "data";
      cutAt({"loginHistory", "revoke", "--id=l1"}, place, sig, tmp, "", inRoot());
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(rows->count("SELECT COUNT(*) FROM login_history WHERE revoked_at IS NULL"), 1);
      EXPECT_EQ(notices("session_revoked"), 0);
      EXPECT_EQ(rows->count("SELECT COUNT(*) FROM audit_log WHERE action = 'loginHistory.revoke'"), 0);
      auto again = run({"loginHistory", "revoke", "--id=l1"});
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
      EXPECT_EQ(rows->count("SELECT COUNT(*) FROM login_history WHERE revoked_at IS NOT NULL"), 1);
      EXPECT_EQ(notices("session_revoked"), 3);
      EXPECT_EQ(rows->count("SELECT COUNT(*) FROM webhook_deliveries WHERE event_type = 'session_revoked'"), 2);
      EXPECT_EQ(rows->count("SELECT COUNT(*) FROM audit_log WHERE action = 'loginHistory.revoke'"), 1);
      // Once more: marked already, nothing more is told.
      EXPECT_EQ(run({"loginHistory", "revoke", "--id=l1"}).exitCode, 0);
      EXPECT_EQ(notices("session_revoked"), 3);
      EXPECT_TRUE(cuts::Leftovers().empty());
    }
  }
}

// The database server itself killed (SIGKILL) in the middle of the third
// batch, on a server of the table's own, then started again.
TEST(AlertCutsOwnServer, EvaluateLosesItsDatabaseServerMidRun) {
  cuts::AdoptOrphans();
  TempDir dir;
  testing_support::OwnDatabaseServer server(dir.file("mariadb"));
  ASSERT_TRUE(server.start());
  auto serverPid = [&] {
    return static_cast<pid_t>(std::atoll(testing_support::ReadFile(dir.file("mariadb/mysqld.pid")).c_str()));
  };
  pid_t first = serverPid();
  {
    Rows rows("alert_cuts_own");
    rows.fleet(fleetSize);
    proc::Result run;
    std::atomic<bool> ended{false};
    {
      BatchHold hold(rows);
      std::thread t([&] {
        run = evaluate();
        ended = true;
      });
      bool waited = hold.waiting(ended) != 0;
      if (waited) ::kill(first, SIGKILL);
      t.join();
      ASSERT_TRUE(waited) << "the run never waited for the held row:\n" << run.out << run.err;
    }
    EXPECT_NE(run.exitCode, 0) << run.out;
    ASSERT_TRUE(server.start());
    rows.reconnect();
    EXPECT_EQ(rows.alerts(true), 1000);
    EXPECT_EQ(rows.disagreements(), "");
    expectEvaluated(evaluateAgain(rows), fleetSize - 1000, 0);
    EXPECT_EQ(rows.disagreements(), "");
  }
  pid_t second = serverPid();
  EXPECT_TRUE(cuts::Leftovers({second}).empty());
  // Adopted when its starter ended, the server is this process's child: a
  // stop that waits for it to be gone would wait on its zombie.
  ::kill(second, SIGTERM);
  ::waitpid(second, nullptr, 0);
}

}  // namespace alert_cuts
