#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cmd/audit_log.hpp"
#include "cmd/scope.hpp"
#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"
#include "fixture.hpp"
#include "fleet/schedule.hpp"

using namespace fleet_test;
using namespace std::chrono;

namespace {

const store::Time now = time_point_cast<microseconds>(sys_days{2026y / 12 / 1} + hours(3));

std::string at(seconds ahead) { return text::RFC3339(now + ahead); }

fleet::Scope scopeFor(const std::string& role, const std::string& scope) {
  cmd::Condition c = cmd::scopeCondFor(role, scope, "s");
  return {c.sql, c.values};
}

fleet::Audit auditAs(const std::string& actor) {
  return [actor](store::Db& db, std::string_view a, std::string_view t, std::string_view d) {
    cmd::auditAs(db, actor, a, t, d);
  };
}

const fleet::Acting acting{scopeFor, auditAs};

class Schedule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("schedule");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;

  void SetUp() override {
    db.Exec("DELETE FROM servers");
    db.Exec("DELETE FROM scheduled_actions");
    db.Exec("DELETE FROM audit_log");
    for (const char* n : {"web1", "web2", "db1"})
      db.Exec("INSERT INTO servers (id, name, enrolled_at, capabilities) VALUES (?, ?, UTC_TIMESTAMP(), "
              "'reboot,restart_service')",
              {std::string("id-") + n, n});
    db.Exec("INSERT INTO servers (id, name) VALUES ('id-new', 'new1')");
    db.Exec("INSERT INTO server_tags (server_id, tag) VALUES ('id-web1', 'web'), ('id-web2', 'web'), "
            "('id-db1', 'db')");
  }

  json schedule(fleet::ScheduleRequest r, const fleet::Requester& who = {"cli", "admin", {}}) {
    return fleet::scheduleAction([] { return store::Open(); }, r, who, now, auditAs(who.actor));
  }
  std::string refusal(const fleet::ScheduleRequest& r, const fleet::Requester& who = {"cli", "admin", {}}) {
    try {
      schedule(r, who);
      return "";
    } catch (const AppError& e) {
      return e.Key + ": " + e.Msg;
    }
  }
  // A stored row due `ago` before now.
  std::string due(const std::string& by, seconds ago, const std::string& names = "web1,db1",
                  const std::string& tag = "") {
    std::string id = "row-" + std::to_string(++rows);
    db.Exec("INSERT INTO scheduled_actions (id, action, names, tag, run_at, requested_by) VALUES "
            "(?, 'reboot', ?, ?, ?, ?)",
            {id, names, tag, now - ago, by});
    return id;
  }
  std::pair<std::string, std::string> outcome(const std::string& id) {
    auto r = db.QueryRow("SELECT state, result FROM scheduled_actions WHERE id = ?", {id});
    return {r->Str(0), r->Str(1)};
  }
  int64_t actions() { return db.QueryRow("SELECT COUNT(*) FROM server_actions")->Int(0); }

  store::Db db = store::Open();
  int rows = 0;
};
testing_support::TestDatabase* Schedule::db_ = nullptr;

}  // namespace

TEST_F(Schedule, RequestChecks) {
  const std::string window = "invalid_time: the time must be between one minute and 90 days ahead";
  const std::string badTime = "invalid_time: --at must be a date and time like 2026-12-01T03:00:00Z";
  std::string fifty, fiftyOne, long2001;
  for (int i = 0; i < 49; ++i) fifty += (i ? ",n" : "web1,n") + std::to_string(i);
  fiftyOne = fifty + ",n99";
  long2001 = "web1," + std::string(1995, 'a') + "b";  // one name too long, and 2001 bytes
  struct Case {
    fleet::ScheduleRequest r;
    std::string want;
  } cases[] = {
      {{"web1", "", "reboot", "x", at(hours(1))}, "invalid_action: unknown action, or a parameter that does not suit it"},
      {{"web1", "", "restart_service", "nginx", at(hours(1))},
       "invalid_action: unknown action, or a parameter that does not suit it"},
      {{"web1", "", "reboot", "", "2026-12-01T04:00Z"}, badTime},
      {{"web1", "", "reboot", "", "2026-12-01 04:00:00Z"}, badTime},
      {{"web1", "", "reboot", "", "2026-12-01T04:00:00"}, badTime},
      {{"web1", "", "reboot", "", "tomorrow"}, badTime},
      {{"web1", "", "reboot", "", at(seconds(59))}, window},
      {{"web1", "", "reboot", "", at(seconds(60))}, ""},
      {{"web1", "", "reboot", "", at(days(90))}, ""},
      {{"web1", "", "reboot", "", at(days(90) + seconds(1))}, window},
      {{"web1", "", "reboot", "", at(-hours(1))}, window},
      {{"web1", "web", "reboot", "", at(hours(1))}, "invalid_targets: give --names or --tag, not both"},
      {{"", "", "reboot", "", at(hours(1))}, "invalid_targets: give --names or --tag, not both"},
      {{"   ", "web", "reboot", "", at(hours(1))}, ""},
      {{"", "Web!", "reboot", "", at(hours(1))}, "invalid_tag: invalid tag"},
      {{fifty, "", "reboot", "", at(hours(1))}, ""},
      {{fiftyOne, "", "reboot", "", at(hours(1))}, "invalid_targets: 1 to 50 servers"},
      {{long2001, "", "reboot", "", at(hours(1))}, "invalid_targets: 1 to 50 servers"},
      {{"web1,,db1", "", "reboot", "", at(hours(1))}, "invalid_server_name: invalid server name"},
      {{"web1,Bad_Name", "", "reboot", "", at(hours(1))}, "invalid_server_name: invalid server name"},
      {{"nobody,new1", "", "reboot", "", at(hours(1))}, "server_not_found: no enrolled server matches"},
      {{"", "nosuchtag", "reboot", "", at(hours(1))}, "server_not_found: no enrolled server matches"},
  };
  int stored = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.r), c.want) << c.r.names.substr(0, 20) << " " << c.r.at;
    if (c.want.empty()) ++stored;
  }
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM scheduled_actions")->Int(0), stored);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'fleet.schedule'")->Int(0), stored);

  json item = schedule({" web1 , db1", "", "restart_service", "nginx.service", "2026-12-01T05:00:00+01:00"});
  EXPECT_EQ(item["run_at"], "2026-12-01 04:00:00");
  EXPECT_EQ(item["targets"], 2);
  EXPECT_EQ(db.QueryRow("SELECT detail FROM audit_log WHERE target = 'restart_service'")->Str(0),
            "nginx.service at 2026-12-01T04:00:00Z -> web1,db1");
  EXPECT_EQ(db.QueryRow("SELECT names FROM scheduled_actions WHERE id = ?", {item["id"].get<std::string>()})->Str(0),
            "web1,db1");
  // An operator reaches only the servers of the scope.
  fleet::Requester ops{"admin:ops", "operator", scopeFor("operator", "db")};
  EXPECT_EQ(refusal({"web1", "", "reboot", "", at(hours(1))}, ops), "server_not_found: no enrolled server matches");
  EXPECT_EQ(schedule({"web1,db1", "", "reboot", "", at(hours(1))}, ops)["targets"], 1);
}

TEST_F(Schedule, AtMostFiftyPendingPerRequester) {
  fleet::Requester ann{"admin:ann", "operator", {}}, bob{"admin:bob", "operator", {}};
  db.Exec("INSERT INTO scheduled_actions (id, action, names, run_at, requested_by) "
          "SELECT CONCAT('p', seq), 'reboot', 'web1', UTC_TIMESTAMP() + INTERVAL 1 DAY, 'admin:ann' FROM seq_1_to_49");
  db.Exec("INSERT INTO scheduled_actions (id, action, names, run_at, requested_by, state) "
          "VALUES ('done1', 'reboot', 'web1', UTC_TIMESTAMP(), 'admin:ann', 'done')");
  EXPECT_EQ(refusal({"web1", "", "reboot", "", at(hours(1))}, ann), "");
  EXPECT_EQ(refusal({"web1", "", "reboot", "", at(hours(1))}, ann),
            "too_many_scheduled: at most 50 scheduled actions at a time");
  EXPECT_EQ(refusal({"web1", "", "reboot", "", at(hours(1))}, bob), "");
}

TEST_F(Schedule, RunClaimsMissedAndAuthors) {
  db.Exec("DELETE FROM users");
  db.Exec("DELETE FROM server_actions");
  std::map<std::string, fleet::Rights> users{
      {"ops", {"operator", "web", true}},
      {"boss", {"admin", "", true}},
      {"gone", {"operator", "", false}},
      {"demoted", {"reader", "", true}},
      {"narrow", {"operator", "nothing", true}},
  };
  fleet::LoadRights rights = [&](store::Db&, const std::string& name) -> std::optional<fleet::Rights> {
    auto it = users.find(name);
    if (it == users.end()) return std::nullopt;
    return it->second;
  };
  std::string late = due("cli", minutes(61));
  std::string inTime = due("cli", minutes(59));
  std::string ops = due("admin:ops", seconds(10));
  std::string boss = due("admin:boss", seconds(10), "", "db");
  std::string gone = due("admin:gone", seconds(10));
  std::string demoted = due("admin:demoted", seconds(10));
  std::string deleted = due("admin:nobody", seconds(10));
  std::string narrow = due("admin:narrow", seconds(10));
  std::string stranger = due("api:token", seconds(10));
  std::string future = due("cli", -seconds(30));

  EXPECT_EQ(fleet::runDueSchedules(db, now, rights, acting), 3);
  const std::string mayNot = "the operator may no longer run actions";
  EXPECT_EQ(outcome(late), (std::pair<std::string, std::string>{"failed", "missed: the scheduler was not running at that time"}));
  EXPECT_EQ(outcome(inTime), (std::pair<std::string, std::string>{"done", "2 queued"}));
  EXPECT_EQ(outcome(ops), (std::pair<std::string, std::string>{"done", "1 queued"}));  // web1 only: its scope
  EXPECT_EQ(outcome(boss), (std::pair<std::string, std::string>{"done", "1 queued"}));
  for (const std::string& id : {gone, demoted, deleted})
    EXPECT_EQ(outcome(id), (std::pair<std::string, std::string>{"cancelled", mayNot}));
  EXPECT_EQ(outcome(narrow), (std::pair<std::string, std::string>{"failed", "no enrolled server matches"}));
  EXPECT_EQ(outcome(stranger), (std::pair<std::string, std::string>{"cancelled", "unknown author"}));
  EXPECT_EQ(outcome(future).first, "pending");
  EXPECT_EQ(actions(), 4);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_actions WHERE requested_by = 'scheduler:admin:ops'")->Int(0), 1);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'fleet.action' AND actor = 'scheduler:cli'")
                ->Int(0),
            1);
  // A second run finds nothing more to do.
  EXPECT_EQ(fleet::runDueSchedules(db, now, rights, acting), 0);
  EXPECT_EQ(actions(), 4);
}

TEST_F(Schedule, OverlappingRunsQueueEachRowOnce) {
  db.Exec("DELETE FROM server_actions");
  for (int i = 0; i < 40; ++i) due("cli", seconds(5), "web1,web2,db1");
  fleet::LoadRights none = [](store::Db&, const std::string&) { return std::nullopt; };
  std::atomic<int> ran{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t)
    runs.emplace_back([&] {
      store::Db own = store::Open();
      ran += fleet::runDueSchedules(own, now, none, acting);
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ran.load(), 40);
  EXPECT_EQ(actions(), 120);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM scheduled_actions WHERE result = '3 queued'")->Int(0), 40);
}

TEST_F(Schedule, ListAndCancelThroughTheProgram) {
  std::string mine = due("admin:ann", -hours(2));
  std::string theirs = due("admin:bob", -hours(1));
  std::string old = due("admin:ann", hours(5));
  db.Exec("UPDATE scheduled_actions SET state = 'done', result = '2 queued' WHERE id = ?", {old});
  std::vector<std::string> ann{"--actor=admin:ann", "--rbac-role=operator"};
  auto withAnn = [&](std::vector<std::string> args) {
    args.insert(args.end(), ann.begin(), ann.end());
    return Tavrion(args);
  };
  Answer own = withAnn({"fleet", "scheduleList"});
  ASSERT_EQ(ErrorKey(own.env), "") << own.env;
  auto items = own.env["results"]["schedule"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], mine);
  EXPECT_EQ(items[1]["id"], old);
  EXPECT_EQ(items[1]["result"], "2 queued");
  Answer all = Tavrion({"fleet", "scheduleList"});
  ASSERT_EQ(all.env["results"]["schedule"].size(), 3u);
  EXPECT_EQ(all.env["results"]["schedule"][0]["id"], theirs);  // pending, soonest first

  EXPECT_EQ(ErrorKey(withAnn({"fleet", "scheduleCancel", "--id=" + theirs}).env), "schedule_not_found");
  EXPECT_EQ(ErrorKey(withAnn({"fleet", "scheduleCancel", "--id=" + old}).env), "schedule_not_found");
  EXPECT_EQ(RunTavrion({"fleet", "scheduleCancel", "--id=" + mine, "--actor=admin:ann", "--rbac-role=operator"}).out,
            "cancelled\n");
  EXPECT_EQ(outcome(mine), (std::pair<std::string, std::string>{"cancelled", "cancelled"}));
  Answer admin = Tavrion({"fleet", "scheduleCancel", "--id=" + theirs});
  EXPECT_EQ(admin.env["results"]["schedule"], json::array());
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'fleet.scheduleCancel'")->Int(0), 2);

  // The texts of a refusal, and a request stored through the program.
  Answer bad = Tavrion({"fleet", "actionSchedule", "--names=web1", "--action=reboot", "--at=2026-12-01"});
  EXPECT_EQ(bad.env["errors"]["msg"], "--at must be a date and time like 2026-12-01T03:00:00Z");
  std::string soon = text::RFC3339(store::Now() + minutes(5));
  Answer ok = Tavrion({"fleet", "actionSchedule", "--tag=web", "--action=reboot", "--at=" + soon,
                       "--actor=admin:ann", "--rbac-role=operator", "--rbac-scope=web"});
  ASSERT_EQ(ErrorKey(ok.env), "") << ok.env;
  EXPECT_EQ(ok.env["results"]["schedule"][0]["targets"], 2);
  EXPECT_EQ(RunTavrion({"fleet", "actionSchedule", "--tag=web", "--action=reboot", "--at=" + soon}).out,
            "scheduled\n");
}

TEST_F(Schedule, RunThroughTheProgramRechecksTheAuthors) {
  db.Exec("DELETE FROM users");
  db.Exec("DELETE FROM server_actions");
  db.Exec("INSERT INTO users (id, username, email, password, role, tag_scope, state) VALUES "
          "('u1', 'ops', 'ops@x', 'x', 'operator', 'web', 'enable'), "
          "('u2', 'off', 'off@x', 'x', 'operator', '', 'disable'), "
          "('u3', 'demoted', 'dem@x', 'x', 'reader', '', 'enable'), "
          "('u4', 'boss', 'boss@x', 'x', 'admin', 'db', 'enable')");
  auto row = [&](const std::string& id, const std::string& by) {
    db.Exec("INSERT INTO scheduled_actions (id, action, names, run_at, requested_by) VALUES "
            "(?, 'reboot', 'web1,web2,db1', UTC_TIMESTAMP() - INTERVAL 10 SECOND, ?)",
            {id, by});
  };
  row("r-ops", "admin:ops");
  row("r-off", "admin:off");
  row("r-demoted", "admin:demoted");
  row("r-gone", "admin:gone");
  row("r-boss", "admin:boss");
  row("r-cli", "cli");
  auto r = RunTavrion({"fleet", "scheduleRun"});
  EXPECT_EQ(r.out, "3 run\n");
  EXPECT_EQ(outcome("r-ops").second, "2 queued");   // the servers tagged web
  EXPECT_EQ(outcome("r-boss").second, "3 queued");  // an administrator's scope does not limit
  EXPECT_EQ(outcome("r-cli").second, "3 queued");
  for (const char* id : {"r-off", "r-demoted", "r-gone"})
    EXPECT_EQ(outcome(id), (std::pair<std::string, std::string>{"cancelled", "the operator may no longer run actions"}));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM server_actions WHERE requested_by = 'scheduler:admin:ops'")->Int(0), 2);
  Answer again = Tavrion({"fleet", "scheduleRun"});
  EXPECT_EQ(again.env["results"]["schedule"][0], (json{{"ran", 0}}));
}
