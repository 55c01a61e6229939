#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "fixture.hpp"
#include "planted.hpp"
#include "fleet/agentapi.hpp"
#include "lock_waits.hpp"
#include "rollup_check.hpp"

using namespace fleet_test;

namespace {

class AgentAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("agentapi");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;

  static json report(const std::string& token, const json& data) {
    return json{{"command", "agent"}, {"action", "report"}, {"token", token}, {"remote_ip", "198.51.100.7"},
                {"args", json::array()}, {"data", data}};
  }
  static int64_t count(const std::string& sql, const store::Params& p = {}) {
    auto db = store::Open();
    return db.QueryRow(sql, p)->Int(0);
  }
};
testing_support::TestDatabase* AgentAPI::db_ = nullptr;

}  // namespace

TEST_F(AgentAPI, EnrolmentCodes) {
  Answer c = Tavrion({"fleet", "create", "--name=enrol1"});
  ASSERT_EQ(ErrorKey(c.env), "") << c.env;
  std::string code = c.env["results"]["server"][0]["enrol_code"];
  EXPECT_EQ(code.size(), 32u);

  auto enrol = [](const json& data) {
    return ApiExec(json{{"command", "agent"}, {"action", "enrol"}, {"remote_ip", "192.0.2.9"}, {"data", data}});
  };
  // Wrong, empty and unreadable codes.
  for (const json& d : {json{{"code", "wrong"}}, json{{"code", ""}}, json{{"code", 5}}, json("x")}) {
    Answer a = enrol(d);
    EXPECT_EQ(a.exit, 1);
    EXPECT_EQ(ErrorKey(a.env), "invalid_enrolment_code") << d;
  }
  Answer ok = enrol(json{{"code", code}, {"hostname", "h\x01ost.example"}, {"os", std::string(150, 'o')}});
  ASSERT_EQ(ErrorKey(ok.env), "") << ok.env;
  json item = ok.env["results"]["agent"][0];
  EXPECT_EQ(item["name"], "enrol1");
  std::string token = item["token"];
  EXPECT_EQ(token.size(), 64u);
  {
    auto db = store::Open();
    auto row = db.QueryRow("SELECT enrol_hash, token_hash, hostname, CHAR_LENGTH(os), ip FROM servers WHERE name = 'enrol1'");
    EXPECT_TRUE(row->IsNull(0));
    EXPECT_EQ(row->Str(1), secret::Hash(token));
    EXPECT_EQ(row->Str(2), "host.example");
    EXPECT_EQ(row->Int(3), 100);
    EXPECT_EQ(row->Str(4), "192.0.2.9");
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'fleet.enrol' AND actor = 'agent:enrol1' "
                          "AND ip = '192.0.2.9' AND detail = 'host.example'")->Int(0), 1);
  }
  // Spent.
  EXPECT_EQ(ErrorKey(enrol(json{{"code", code}}).env), "invalid_enrolment_code");

  // Expired.
  Answer c2 = Tavrion({"fleet", "create", "--name=enrol2"});
  std::string code2 = c2.env["results"]["server"][0]["enrol_code"];
  store::Open().Exec("UPDATE servers SET enrol_expires_at = NOW() - INTERVAL 1 SECOND WHERE name = 'enrol2'");
  EXPECT_EQ(ErrorKey(enrol(json{{"code", code2}}).env), "invalid_enrolment_code");
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE name = 'enrol2' AND enrol_hash IS NOT NULL"), 1);
}

TEST_F(AgentAPI, ReportsRefusedChangeNothing) {
  std::string token = EnrolServer("rep1");
  struct Case {
    json request;
    const char* key;
  } cases[] = {
      {report("", json::object()), "missing_token"},
      {report(token, json{{"cpu_count", 2.5}}), "invalid_metrics"},
      {report(token, json{{"load1", "1"}}), "invalid_metrics"},
      {report(token, json{{"load1", 100000.5}}), "invalid_metrics"},
      {report(token, json{{"uptime_s", -1}}), "invalid_metrics"},
      {report(token, json{{"cert_port", 0}}), "invalid_metrics"},
      {report(token, json{{"failed_units", {1}}}), "invalid_metrics"},
      {report("wrong", json{{"mem_pct", 101}}), "invalid_metrics"},
      {report("wrong", json::object()), "invalid_token"},
      {json{{"command", "agent"}, {"action", "report"}, {"token", token}}, "invalid_metrics"},
      {json{{"command", "agent"}, {"action", "reboot"}, {"token", token}}, "unknown_command"},
  };
  for (const Case& c : cases) {
    Answer a = ApiExec(c.request);
    EXPECT_EQ(a.exit, 1);
    EXPECT_EQ(ErrorKey(a.env), c.key) << c.request;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE name = 'rep1' AND load1 IS NOT NULL"), 0);
  Answer unknown = ApiExec(json{{"command", "agent"}, {"action", "reboot"}});
  EXPECT_EQ(unknown.env["errors"]["msg"], "unknown command \"agent\"");
}

TEST_F(AgentAPI, ReportStoresTheServerRowAndCertificates) {
  std::string token = EnrolServer("rep2");
  std::vector<std::string> units;
  for (int i = 0; i < 10; ++i) units.push_back(std::string(70, 'a' + i) + ".service");
  json certs = json::array();
  for (int p = 1; p <= 9; ++p) certs.push_back({{"port", 8000 + p}, {"not_after", "2031-05-06T07:08:09.5Z"}});
  certs.push_back({{"port", 8001}, {"not_after", "2040-01-01T00:00:00Z"}});  // repeated port
  certs.push_back({{"port", 0}, {"not_after", "2040-01-01T00:00:00Z"}});
  json data{{"load1", 1.5},  {"cpu_count", 4},    {"mem_pct", 50}, {"disk_pct", 60},
            {"uptime_s", 99}, {"failed_units", units}, {"certs", certs},
            {"capabilities", {"shell", "shell", "reboot", "reboot", "restart_service"}}};
  Answer a = ApiExec(report(token, data));
  ASSERT_EQ(ErrorKey(a.env), "") << a.env;
  json item = a.env["results"]["agent"][0];
  EXPECT_EQ(item["name"], "rep2");
  EXPECT_EQ(item["actions"], json::array());
  EXPECT_FALSE(item.contains("tunnel"));  // the bastion never started on this host

  auto db = store::Open();
  auto row = db.QueryRow("SELECT failed_units, capabilities, cpu_count, ip FROM servers WHERE name = 'rep2'");
  EXPECT_EQ(row->Str(0).size(), 6u * 78 + 5);
  EXPECT_EQ(row->Str(1), "shell,shell,reboot,reboot");
  EXPECT_EQ(row->Int(2), 4);
  EXPECT_EQ(row->Str(3), "198.51.100.7");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_certs c JOIN servers s ON s.id = c.server_id "
                        "WHERE s.name = 'rep2'")->Int(0), 8);
  EXPECT_EQ(db.QueryRow("SELECT not_after FROM server_certs c JOIN servers s ON s.id = c.server_id "
                        "WHERE s.name = 'rep2' AND port = 8001")->Str(0), "2031-05-06 07:08:09");

  // certs empty with a cert_port keeps them; without, removes them.
  ASSERT_EQ(ErrorKey(ApiExec(report(token, json{{"cert_port", 443}})).env), "");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_certs")->Int(0), 8);
  ASSERT_EQ(ErrorKey(ApiExec(report(token, json::object())).env), "");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_certs")->Int(0), 0);
}

TEST_F(AgentAPI, OnePointPerSecondAndTheTunnel) {
  std::string token = EnrolServer("rep3");
  testing_support::TempDir bastion;
  using namespace std::chrono;
  store::Time now = time_point_cast<microseconds>(sys_days{year{2031} / 1 / 1} + hours{10}) + milliseconds{100};
  fleet::AgentEnv env{bastion.path(), [&] { return now; }, [](auto&&...) {}};
  auto db = store::Open();
  fleet::AgentRequest req{token, "agent", "report", "203.0.113.1", json{{"load1", 1}}};
  fleet::agentReport(db, req, env);
  now += milliseconds{800};
  req.data = json{{"load1", 2}};
  auto ans = fleet::agentReport(db, req, env);
  EXPECT_FALSE(ans.item.contains("tunnel"));
  auto rows = db.Query("SELECT m.at, m.load1 FROM server_metrics m JOIN servers s ON s.id = m.server_id WHERE s.name = 'rep3'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str(0), "2031-01-01 10:00:00");
  EXPECT_EQ(rows[0].Double(1), 1);
  EXPECT_EQ(db.QueryRow("SELECT load1 FROM servers WHERE name = 'rep3'")->Double(0), 2);
  now += seconds{1};
  fleet::agentReport(db, req, env);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_metrics m JOIN servers s ON s.id = m.server_id "
                        "WHERE s.name = 'rep3'")->Int(0), 2);

  // A fingerprint that is not a regular file of the bastion's folder (which
  // its user writes) gives no tunnel block: a link to a file only root
  // reads, a FIFO, a device or a folder is neither followed nor read.
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    testing_support::Plant plant(kind, bastion.file("tunnel.fingerprint"));
    ASSERT_TRUE(plant.made()) << std::strerror(errno);
    ans = fleet::agentReport(db, req, env);
    EXPECT_FALSE(ans.item.contains("tunnel")) << ans.item.dump();
  }

  bastion.write("tunnel.fingerprint", "  SHA256:abc\n");
  ans = fleet::agentReport(db, req, env);
  EXPECT_EQ(ans.item["tunnel"], (json{{"fingerprint", "SHA256:abc"}, {"port", ""}}));
  bastion.write("tunnel_port", "2305\n");
  ans = fleet::agentReport(db, req, env);
  EXPECT_EQ(ans.item["tunnel"], (json{{"fingerprint", "SHA256:abc"}, {"port", "2305"}}));
}

TEST_F(AgentAPI, ActionHandOutAndResults) {
  std::string token = EnrolServer("act1");
  ASSERT_EQ(ErrorKey(ApiExec(report(token, json{{"capabilities", {"reboot", "restart_service"}}})).env), "");
  auto db = store::Open();
  std::string sid = db.QueryRow("SELECT id FROM servers WHERE name = 'act1'")->Str(0);
  auto add = [&](const std::string& id, const std::string& action, const std::string& param, int ageSeconds) {
    db.Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by, created_at) "
            "VALUES (?, ?, ?, ?, 'cli', NOW() - INTERVAL ? SECOND)",
            {id, sid, action, param, ageSeconds});
  };
  for (int i = 0; i < 6; ++i) add("a" + std::to_string(i), "restart_service", "x.service", 600 - i * 10);
  add("old", "reboot", "", 15 * 60);
  add("odd", "shutdown", "", 100);  // never handed out, left pending

  Answer first = ApiExec(report(token, json::object()));
  json acts = first.env["results"]["agent"][0]["actions"];
  ASSERT_EQ(acts.size(), 5u) << first.env;
  EXPECT_EQ(acts[0], (json{{"id", "a0"}, {"action", "restart_service"}, {"param", "x.service"}}));
  EXPECT_EQ(acts[4]["id"], "a4");
  Answer second = ApiExec(report(token, json::object()));
  acts = second.env["results"]["agent"][0]["actions"];
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0]["id"], "a5");
  EXPECT_EQ(db.QueryRow("SELECT state FROM server_actions WHERE id = 'old'")->Str(0), "pending");
  EXPECT_EQ(db.QueryRow("SELECT state FROM server_actions WHERE id = 'odd'")->Str(0), "pending");

  auto result = [&](const std::string& tok, const json& data) {
    return ApiExec(json{{"command", "agent"}, {"action", "result"}, {"token", tok}, {"remote_ip", "198.51.100.7"},
                        {"data", data}});
  };
  EXPECT_EQ(ErrorKey(result(token, json{{"ok", true}}).env), "invalid_result");
  EXPECT_EQ(ErrorKey(result(token, json{{"id", "a0"}, {"ok", "yes"}}).env), "invalid_result");
  EXPECT_EQ(ErrorKey(result("nope", json{{"id", "a0"}, {"ok", true}}).env), "invalid_token");
  EXPECT_EQ(ErrorKey(result(token, json{{"id", "old"}, {"ok", true}}).env), "action_not_found");
  Answer done = result(token, json{{"id", "a0"}, {"ok", true}, {"message", "restarted\nfine"}});
  ASSERT_EQ(ErrorKey(done.env), "") << done.env;
  EXPECT_EQ(done.env["results"]["agent"][0]["name"], "act1");
  auto row = db.QueryRow("SELECT state, result, finished_at IS NOT NULL FROM server_actions WHERE id = 'a0'");
  EXPECT_EQ(row->Str(0), "done");
  EXPECT_EQ(row->Str(1), "restartedfine");
  EXPECT_TRUE(row->Bool(2));
  EXPECT_EQ(ErrorKey(result(token, json{{"id", "a1"}, {"ok", false}, {"message", "no"}}).env), "");
  EXPECT_EQ(db.QueryRow("SELECT state FROM server_actions WHERE id = 'a1'")->Str(0), "failed");
  EXPECT_EQ(ErrorKey(result(token, json{{"id", "a0"}, {"ok", true}}).env), "action_not_found");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'fleet.actionResult' AND target = 'act1' "
                        "AND actor = 'agent:act1'")->Int(0), 2);
}

TEST_F(AgentAPI, ClaimedActionsAreHandedOutOnce) {
  std::string token = EnrolServer("act2");
  auto db = store::Open();
  std::string sid = db.QueryRow("SELECT id FROM servers WHERE name = 'act2'")->Str(0);
  db.Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by) VALUES ('rb', ?, 'reboot', '', 'cli')",
          {sid});
  // Many overlapping reports: the reboot reaches exactly one of them.
  std::vector<std::thread> threads;
  std::atomic<int> handed{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      Answer a = ApiExec(report(token, json::object()));
      if (a.env.is_object() && a.env.value("success", false))
        handed += static_cast<int>(a.env["results"]["agent"][0]["actions"].size());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.load(), 1);
}

TEST_F(AgentAPI, NeverCrashesOnBytes) {
  std::string big(65537, ' ');
  Answer a = ApiExecRaw(big);
  EXPECT_EQ(a.exit, 1);
  EXPECT_EQ(ErrorKey(a.env), "invalid_request");
  EXPECT_EQ(a.env["errors"]["msg"], "the request is unreadable or too large");
  std::string exact = json{{"command", "agent"}, {"action", "nope"}}.dump();
  exact += std::string(65536 - exact.size(), ' ');
  EXPECT_EQ(ErrorKey(ApiExecRaw(exact).env), "unknown_command");
  for (const std::string& in : {std::string("\xff\xfe\x00\x01", 4), std::string("{\"command\":\"agent\"\xc3"),
                                std::string("{\"command\":\"agent\",\"action\":\"report\",\"token\":\"\xff\",\"data\":"
                                            "{\"failed_units\":[\"\xed\xa0\x80\"]}}"),
                                std::string(40000, '['), std::string()}) {
    Answer r = ApiExecRaw(in);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.env.is_object()) << in.substr(0, 40);
  }
}

TEST_F(AgentAPI, ReportsOfManyServersAtOnceAllCount) {
  // Each round brings servers with no point yet: every report then adds its
  // server's first day to the roll-up, all at the same moment.
  auto db = store::Open();
  constexpr int servers = 32;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> tokens;
    for (int i = 0; i < servers; ++i) {
      tokens.push_back(secret::GenerateAlphanumeric(64));
      db.Exec("INSERT INTO servers (id, name, token_hash, enrolled_at, last_seen_at) VALUES (?, ?, ?, NOW(), NOW())",
              {secret::NewUUID(), "many-" + std::to_string(round) + "-" + std::to_string(i), secret::Hash(tokens[i])});
    }
    std::vector<std::string> failures(servers);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < servers; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < servers) std::this_thread::yield();
        Answer a = ApiExec(report(tokens[i], json{{"disk_pct", 40 + i}, {"mem_pct", 10}, {"load1", 0.5}}));
        if (ErrorKey(a.env) != "") failures[i] = a.env.dump();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < servers; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", server " << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics m JOIN servers s ON s.id = m.server_id WHERE s.name LIKE 'many-%'"),
            4 * servers);
  EXPECT_EQ(testing_support::RollupDiff(db), "");
}

// A report whose statement waits out the lock wait at any step is run again
// whole, its server's row included, and answers only what its last run
// claimed. Each case holds one lock of the report's road until the report
// waits for it a second time, in a new transaction.
TEST_F(AgentAPI, AReportThatMeetsALockConflictRunsAgainWhole) {
  std::string token = EnrolServer("locked1");
  ASSERT_EQ(ErrorKey(ApiExec(report(token, json::object())).env), "");  // today's row of the roll-up
  auto db = store::Open();
  const std::string sid = db.QueryRow("SELECT id FROM servers WHERE name = 'locked1'")->Str(0);
  struct {
    const char* what;
    std::string gate;
  } cases[] = {
      {"the server's row", "SELECT id FROM servers WHERE id = ? FOR UPDATE"},
      {"the server's days of the roll-up", "SELECT hours FROM server_disk_days WHERE server_id = ? FOR UPDATE"},
      {"an action to hand out", "SELECT id FROM server_actions WHERE server_id = ? AND id = 'x1' FOR UPDATE"},
  };
  testing_support::TempDir bastion;
  int second = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.Exec("DELETE FROM server_actions");
    for (const char* id : {"x0", "x1"})
      db.Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by, created_at) "
              "VALUES (?, ?, 'reboot', '', 'cli', NOW() - INTERVAL 1 MINUTE)",
              {id, sid});
    store::Time at = std::chrono::floor<std::chrono::seconds>(store::Now()) + std::chrono::hours(1) +
                     std::chrono::seconds(++second);
    store::Db gate = store::Open();
    gate.Simple("START TRANSACTION");
    gate.Query(c.gate, {sid});

    // A lock wait of a second: the report's first run gives up soon.
    store::Limits limits;
    limits.lockWait = std::chrono::seconds(1);
    store::Db reporter = store::Db::Connect(config::Load(), false, limits);
    const unsigned long thread = ConnectionID(reporter);
    std::atomic<bool> finished{false};
    std::string failure;
    json answer;
    std::thread run([&] {
      fleet::AgentEnv env{bastion.path(), [&] { return at; }, [](auto&&...) {}};
      try {
        answer = fleet::agentReport(reporter, {token, "agent", "report", "203.0.113.9", json{{"disk_pct", 61.5}}}, env)
                     .item;
      } catch (const AppError& e) {
        failure = e.Key + ": " + e.Msg;
      }
      finished = true;
    });
    store::Db watch = store::Open();
    std::optional<std::string> first;
    bool ranAgain = testing_support::waitFor(
        [&] {
          if (finished) return true;
          auto trx = WaitingTransaction(watch, thread);
          if (trx && !first) first = trx;
          return trx && *trx != *first;
        },
        std::chrono::seconds(60));
    ranAgain = ranAgain && !finished;
    gate.Simple("ROLLBACK");
    run.join();
    EXPECT_TRUE(ranAgain) << "the report did not wait again in a new transaction";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(db.QueryRow("SELECT last_seen_at FROM servers WHERE id = ?", {sid})->Str(0),
              store::FormatDateTime(at).substr(0, 19));
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_metrics WHERE server_id = ? AND at = ?", {sid, at}), 1);
    EXPECT_EQ(testing_support::RollupDiff(db), "");
    // What the answer carries is what is marked sent, and nothing else.
    std::vector<std::string> handed, sent;
    for (const json& a : answer["actions"]) handed.push_back(a["id"]);
    for (const store::Row& r : db.Query("SELECT id FROM server_actions WHERE state = 'sent' ORDER BY id"))
      sent.push_back(r.Str(0));
    EXPECT_EQ(handed, (std::vector<std::string>{"x0", "x1"}));
    EXPECT_EQ(sent, handed);
  }
}
