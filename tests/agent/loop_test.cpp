#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/client.hpp"
#include "agent/loop.hpp"
#include "fake_panel.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using fakepanel::Reply;
using fakepanel::Request;

namespace {

using testing_support::ReadFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

text::json dataOf(const Request& r) { return text::ParseJSONOrThrow(r.body)["data"]; }

}  // namespace

TEST(Config, FileForm) {
  testing_support::TempDir dir;
  agent::Paths p;
  p.etcDir = dir.file("etc/tavrion-agent");
  agent::saveConfig(p, {"https://panel:2304", "AB:cd", "", "t0k"});
  EXPECT_EQ(ReadFile(p.configFile()), R"({"url":"https://panel:2304","fingerprint":"AB:cd","token":"t0k"})");
  EXPECT_EQ(modeOf(p.etcDir), 0700u);
  EXPECT_EQ(modeOf(p.configFile()), 0600u);
  auto c = agent::loadConfig(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pin, "");
  EXPECT_EQ(c->token, "t0k");

  // A second save replaces the file whole and leaves no temporary file.
  agent::saveConfig(p, {"https://panel:2304", "", "PIN=", "t1"});
  EXPECT_EQ(ReadFile(p.configFile()), R"({"url":"https://panel:2304","fingerprint":"","pin":"PIN=","token":"t1"})");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(p.etcDir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  for (const char* bad : {"", "[]", "{\"token\":5}", "{\"url\":\"x\",\"token\":\"t\"", "not json"}) {
    dir.write("etc/tavrion-agent/agent.json", bad);
    EXPECT_FALSE(agent::loadConfig(p)) << bad;
  }
}

TEST(Enrol, RefusalsBeforeAndAfterTheRequest) {
  testing_support::TempDir dir;
  agent::Paths p;
  p.etcDir = dir.file("etc");
  auto id = fakepanel::MakeCert("panel.test", 24h);
  fakepanel::Server panel(id, [](const Request&) {
    return fakepanel::Answer(200, R"({"success":true,"results":{"agent":[]}})");
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(panel.port());
  struct Case {
    agent::EnrolFlags flags;
    std::string error;
  } cases[] = {
      {{"", "code", "", ""}, "--url and --code are required"},
      {{url, "", "", ""}, "--url and --code are required"},
      {{"http://127.0.0.1:" + std::to_string(panel.port()), "code", "", ""},
       "--url must be an https address: the enrolment code and the token must never travel in clear"},
      {{url, "code", id.fingerprint(), ""}, "no token in the answer"},
  };
  // A token that is not 64 letters and digits is no token.
  for (const char* tok : {"short", "0123456789012345678901234567890123456789012345678901234567890\r\nX: y"}) {
    fakepanel::Server bad(id, [tok](const Request&) {
      return fakepanel::Answer(200, fakepanel::Success(text::json{{"name", "web1"}, {"token", tok}}.dump()));
    });
    try {
      agent::Enrol(p, {"https://127.0.0.1:" + std::to_string(bad.port()), "code", id.fingerprint(), ""});
      ADD_FAILURE() << "enrolled with " << tok;
    } catch (const agent::Error& e) {
      EXPECT_EQ(std::string(e.what()), "no token in the answer");
    }
  }
  // One read from agent.json never reaches a header.
  agent::Config tampered{url, id.fingerprint(), "", std::string(62, 'a') + "\r\n"};
  EXPECT_THROW(agent::Call(std::chrono::steady_clock::now() + 5s, tampered, tampered.token, "report", text::json::object()),
               agent::Error);
  for (const auto& c : cases) {
    try {
      agent::Enrol(p, c.flags);
      ADD_FAILURE() << "enrolled";
    } catch (const agent::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(panel.requests().size(), 1u);  // only the last case got as far as the panel
  EXPECT_FALSE(std::filesystem::exists(p.configFile()));
}

// One enrolment, then report cycles against a panel that hands out actions
// and takes their results.
TEST(Loop, EnrolReportActionsResults) {
  testing_support::TempDir dir;
  agent::Paths p;
  p.etcDir = dir.file("etc/tavrion-agent");
  p.procDir = dir.file("proc");
  p.osRelease = dir.file("os-release");
  p.productDir = dir.file("quillbar");
  p.rootFS = dir.path();
  dir.write("proc/sys/kernel/osrelease", "6.1.0-test\n");
  dir.write("proc/loadavg", "1.5 1 1 1/1 1\n");
  dir.write("os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  std::filesystem::create_directories(dir.file("quillbar/corvask"));
  std::filesystem::create_directories(dir.file("quillbar/dunsave"));

  auto id = fakepanel::MakeCert("panel.test", 24h * 30);
  int reports = 0;
  fakepanel::Server panel(id, [&](const Request& r) {
    auto body = text::ParseJSONOrThrow(r.body);
    std::string action = body["action"];
    if (action == "enrol")
      return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1","token":"T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm"})"));
    if (action == "report") {
      ++reports;
      if (reports == 1)
        return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1","actions":[
            {"id":"r1","action":"reboot","param":""},
            {"id":"s1","action":"restart_service","param":"nginx.service"},
            {"id":"s2","action":"restart_service","param":"apache2.service"}]})"));
      if (reports == 2) return fakepanel::Answer(502, "<html>Bad Gateway</html>");
      if (reports == 3) return fakepanel::Answer(200, fakepanel::Failure("invalid_token"));
      return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1","actions":[]})"));
    }
    return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1"})"));
  });

  std::string name = agent::Enrol(p, {"https://127.0.0.1:" + std::to_string(panel.port()) + "/",
                                      "CODE123", id.fingerprint(), ""});
  EXPECT_EQ(name, "web1");
  auto config = agent::loadConfig(p);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->token, "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
  auto enrolReq = panel.requests().at(0);
  EXPECT_EQ(enrolReq.headers.count("x-api-token"), 0u);
  auto enrolData = dataOf(enrolReq);
  EXPECT_EQ(enrolData["code"], "CODE123");
  EXPECT_EQ(enrolData["kernel"], "6.1.0-test");
  EXPECT_EQ(enrolData["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(enrolData["product"], "corvask");
  EXPECT_EQ(enrolData["agent_version"], "0.1.2");
  EXPECT_TRUE(enrolData["hostname"].is_string());

  std::vector<std::string> events;
  agent::Loop loop;
  loop.config = *config;
  loop.executor = agent::NewExecutor(p);
  loop.executor.Run = [&](agent::Deadline, const std::string& prog, const std::vector<std::string>& args) {
    std::string c = prog;
    for (const auto& a : args) c += " " + a;
    events.push_back(c + " (after " + std::to_string(panel.requests().size()) + " requests)");
    if (c == "systemctl is-active -- nginx.service") return agent::RunOutput{"active\n", "", ""};
    return agent::RunOutput{};
  };
  loop.executor.Sleep = [&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
  loop.executor.UserExists = [](const std::string&) { return false; };
  loop.collect.paths = p;
  loop.collect.cpuCount = 2;
  loop.collect.certPorts = {};
  dir.write("etc/tavrion-agent/allow-reboot", "");
  int tunnels = 0;
  loop.startTunnel = [&](const text::json&) { ++tunnels; };

  std::ostringstream log;
  loop.run(log, 60s, 4);

  auto reqs = panel.requests();
  // enrol, report, three results, then three more reports.
  ASSERT_EQ(reqs.size(), 8u);
  auto report = text::ParseJSONOrThrow(reqs[1].body);
  EXPECT_EQ(report["action"], "report");
  EXPECT_EQ(reqs[1].headers["x-api-token"], "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
  EXPECT_EQ(report["data"]["load1"], 1.5);
  EXPECT_EQ(report["data"]["cpu_count"], 2);
  EXPECT_EQ(report["data"]["capabilities"], (text::json{"restart_service", "reboot"}));
  struct Result {
    std::string id;
    bool ok;
    std::string message;
  } results[] = {{"r1", true, "rebooting"},
                 {"s1", true, "nginx.service is active"},
                 {"s2", false, "this service is not allowed on this server"}};
  for (int i = 0; i < 3; ++i) {
    const auto& r = reqs[static_cast<std::size_t>(2 + i)];
    auto body = text::ParseJSONOrThrow(r.body);
    EXPECT_EQ(body["action"], "result");
    EXPECT_EQ(r.headers.at("x-api-token"), "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
    EXPECT_EQ(body["data"]["id"], results[i].id);
    EXPECT_EQ(body["data"]["ok"], results[i].ok);
    EXPECT_EQ(body["data"]["message"], results[i].message);
  }
  // The reboot follows the post of its result, before the next action.
  std::vector<std::string> want{
      "systemctl list-units --state=failed --plain --no-legend --no-pager (after 1 requests)",
      "sleep 3000",
      "systemctl reboot (after 3 requests)",
      "systemctl restart -- nginx.service (after 3 requests)",
      "systemctl is-active -- nginx.service (after 3 requests)",
  };
  ASSERT_GE(events.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5), want);
  EXPECT_EQ(std::count(events.begin(), events.end(), "sleep 60000"), 3);
  // A bad answer and a refusal are logged, and the loop goes on.
  EXPECT_EQ(log.str(), "report failed: unreadable answer (HTTP 502)\nreport failed: refused: invalid_token\n");
  EXPECT_EQ(tunnels, 2);
}
