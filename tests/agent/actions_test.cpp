#include <gtest/gtest.h>

#include <sstream>

#include "agent/actions.hpp"
#include "support.hpp"

using agent::Action;
using agent::RunOutput;

namespace {

// An executor on a temporary consent directory whose programs are recorded
// and answered from a table.
struct Fake {
  testing_support::TempDir dir;
  agent::Executor ex;
  std::vector<std::string> calls;  // "name arg arg ..."
  std::map<std::string, RunOutput> answers;
  bool userExists = true;

  Fake() {
    agent::Paths p;
    p.etcDir = dir.path();
    ex = agent::NewExecutor(p);
    ex.UserExists = [this](const std::string& name) { return userExists && name == "tavrion"; };
    ex.Run = [this](agent::Deadline, const std::string& name, const std::vector<std::string>& args) {
      std::string call = name;
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      return answers.count(call) ? answers[call] : RunOutput{};
    };
    ex.Sleep = [this](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); };
  }
};

}  // namespace

TEST(Consent, CapabilitiesFollowTheFiles) {
  struct Case {
    bool reboot, shell, user;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, true, {"restart_service"}},
      {true, false, true, {"restart_service", "reboot"}},
      {false, true, true, {"restart_service", "shell"}},
      {false, true, false, {"restart_service"}},
      {true, true, true, {"restart_service", "reboot", "shell"}},
  };
  for (const auto& c : cases) {
    Fake f;
    if (c.reboot) f.dir.write("allow-reboot", "");
    if (c.shell) f.dir.write("allow-shell", "yes");
    f.userExists = c.user;
    EXPECT_EQ(f.ex.Capabilities(), c.want) << c.reboot << c.shell << c.user;
  }
  Fake noUserTest;
  noUserTest.dir.write("allow-shell", "");
  noUserTest.ex.UserExists = nullptr;
  EXPECT_EQ(noUserTest.ex.Capabilities(), std::vector<std::string>{"restart_service"});
}

TEST(Consent, UnitsAllowedByDefaultOrByTheAllowFile) {
  const std::string long70(70, 'a'), long71(71, 'a');
  struct Case {
    std::string unit;
    bool withoutFile, withFile;
  } cases[] = {
      {"nginx.service", true, true},
      {"php8.2-fpm.service", true, true},
      {"mariadb.service", true, true},
      {"tavrion-broker.service", true, true},
      {"corvask-web2.service", true, true},
      {"apache2.service", false, true},
      {"custom-app.service", false, true},
      {"custom-app", false, false},          // listed, but not a unit name
      {long70 + ".service", false, true},
      {long71 + ".service", false, false},   // listed, but too long
      {"nginx.service.d", false, false},
      {"-x.service", false, false},          // not listed
      {"a b.service", false, false},
      {"", false, false},
  };
  Fake bare, listed;
  listed.dir.write("allowed-units", "apache2.service\n   custom-app.service  \ncustom-app\n" + long70 +
                                        ".service\n" + long71 + ".service\n\n");
  for (const auto& c : cases) {
    EXPECT_EQ(bare.ex.unitAllowed(c.unit), c.withoutFile) << c.unit;
    EXPECT_EQ(listed.ex.unitAllowed(c.unit), c.withFile) << c.unit;
  }
}

TEST(Actions, DoWordsEachOutcome) {
  struct Case {
    const char* name;
    Action action;
    bool allowReboot;
    std::map<std::string, RunOutput> answers;
    bool ok;
    std::string message;
    std::vector<std::string> calls;
    bool after;
  } cases[] = {
      {"restart, then active", {"1", "restart_service", "nginx.service"}, false,
       {{"systemctl is-active -- nginx.service", {"active\n", "", "exit status 0"}}}, true, "nginx.service is active",
       {"systemctl restart -- nginx.service", "systemctl is-active -- nginx.service"}, false},
      {"the state is read from standard output only", {"1", "restart_service", "nginx.service"}, false,
       {{"systemctl is-active -- nginx.service", {"active\n", "Warning: the unit file changed on disk\n", ""}}}, true,
       "nginx.service is active", {"systemctl restart -- nginx.service", "systemctl is-active -- nginx.service"},
       false},
      {"restarted but failed", {"1", "restart_service", "nginx.service"}, false,
       {{"systemctl is-active -- nginx.service", {"failed\n", "", "exit status 3"}}}, false,
       "nginx.service is failed", {"systemctl restart -- nginx.service", "systemctl is-active -- nginx.service"},
       false},
      {"the restart fails with output", {"1", "restart_service", "nginx.service"}, false,
       {{"systemctl restart -- nginx.service", {"", "Job for nginx.service failed.\nSee the log.\n", "exit status 1"}}},
       false, "restart failed: Job for nginx.service failed.", {"systemctl restart -- nginx.service"}, false},
      {"the restart fails silently", {"1", "restart_service", "nginx.service"}, false,
       {{"systemctl restart -- nginx.service", {"", "", "exit status 1"}}}, false, "restart failed: exit status 1",
       {"systemctl restart -- nginx.service"}, false},
      {"a unit outside the rules", {"1", "restart_service", "apache2.service"}, false, {}, false,
       "this service is not allowed on this server", {}, false},
      {"reboot without consent", {"1", "reboot", ""}, false, {}, false, "reboot is not allowed on this server", {},
       false},
      {"reboot with consent", {"1", "reboot", ""}, true, {}, true, "rebooting", {}, true},
      {"unknown", {"1", "halt", ""}, true, {}, false, "unknown action", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    if (c.allowReboot) f.dir.write("allow-reboot", "");
    f.answers = c.answers;
    auto o = f.ex.Do(c.action);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(static_cast<bool>(o.after), c.after);
    if (o.after) {
      o.after();
      EXPECT_EQ(f.calls, (std::vector<std::string>{"sleep 3000", "systemctl reboot"}));
    }
  }
}

TEST(Actions, FirstLine) {
  EXPECT_EQ(agent::firstLine("  one  \ntwo", "err"), "one");
  EXPECT_EQ(agent::firstLine("\nsecond", "err"), "err");
  EXPECT_EQ(agent::firstLine("", "exit status 1"), "exit status 1");
}

TEST(Actions, RunActionsPostsEachResultBeforeTheRebootAndGoesOn) {
  Fake f;
  f.dir.write("allow-reboot", "");
  auto answer = text::ParseJSONOrThrow(R"({"success":true,"results":{"agent":[{"name":"s","actions":[
      {"id":"a1","action":"reboot","param":""},
      {"id":"a2","action":"restart_service","param":"nginx.service"},
      {"id":7,"action":"restart_service"}]}]}})");
  f.answers["systemctl is-active -- nginx.service"] = {"active\n", "", ""};
  std::ostringstream log;
  int posts = 0;
  agent::runActions(answer, f.ex, [&](const text::json& record) {
    f.calls.push_back("post " + text::Compact(record, false));
    // The second post fails: it is logged and the next action follows.
    if (++posts == 2) throw agent::Error("refused: invalid_token");
  }, log);
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         R"(post {"id":"a1","message":"rebooting","ok":true})",
                         "sleep 3000",
                         "systemctl reboot",
                         "systemctl restart -- nginx.service",
                         "systemctl is-active -- nginx.service",
                         R"(post {"id":"a2","message":"nginx.service is active","ok":true})",
                         R"(post {"id":"","message":"this service is not allowed on this server","ok":false})",
                     }));
  EXPECT_EQ(log.str(), "result failed: refused: invalid_token\n");

  // Answers without actions run nothing.
  for (const char* a : {R"({"success":true})", R"({"success":true,"results":{"agent":[]}})",
                        R"({"success":true,"results":{"agent":[{"name":"s","actions":"x"}]}})"}) {
    Fake g;
    agent::runActions(text::ParseJSONOrThrow(a), g.ex, [&](const text::json&) { g.calls.push_back("post"); }, log);
    EXPECT_TRUE(g.calls.empty()) << a;
  }
}

TEST(Actions, TheRealRunnerKillsAtTheDeadline) {
  auto t0 = agent::Clock::now();
  auto r = agent::runProgram(t0 + std::chrono::milliseconds(300), "sh", {"-c", "sleep 30 & sleep 30"});
  EXPECT_NE(r.error, "");
  EXPECT_LT(agent::Clock::now() - t0, std::chrono::seconds(5));
  r = agent::runProgram(agent::Clock::now() + std::chrono::seconds(5), "sh", {"-c", "echo out; echo err >&2; exit 2"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.error, "exit status 2");
  EXPECT_NE(agent::runProgram(agent::Clock::now() + std::chrono::seconds(5), "no-such-program-here", {}).error, "");
}
