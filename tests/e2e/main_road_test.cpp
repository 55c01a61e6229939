// The main road whole, with every program as its callers run it: a migrated
// database, the broker serving its api socket, the stand-in API front in
// front of it, and the agent enrolling, reporting and carrying out an
// action queued by an administrator.
//
// The test runs in a mount namespace of its own whose /etc is an overlay on
// a tmpfs: the broker finds its api user there, `db migrate` writes its cron
// file there and the agent its agent.json; the host's /etc never changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_users.hpp"
#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "road.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using testing_support::RunTavrion;
using text::json;

using namespace road;

TEST(MainRoad, AnAgentEnrolsReportsAndCarriesOutAnAction) {
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  // The front's Unix user, the only peer the broker accepts on api.sock: the
  // test's own user, since the front runs as the test. The only application
  // user: the others get no socket, whatever users this host has.
  std::string passwd = testing_support::PasswdWithApplicationUsers(
      {"tavrion-api:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
       "::/nonexistent:/usr/sbin/nologin"});
  std::ofstream("/etc/passwd", std::ios::trunc) << passwd;

  testing_support::TestDatabase db("e2e");
  auto migrated = RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;

  Daemon broker({testing_support::TavrionBin(), "broker", "serve", "--socket-dir=" + tmp.file("run"),
                 "--executable=" + brokerChild(tmp)},
                tmp.file("broker.log"));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tmp.file("run/api.sock")); })) << broker.output();
  // Only the application whose user exists gets a socket.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("run/admin.sock")));

  // The front, with a self-signed certificate made here.
  auto id = fakepanel::MakeCert("panel.test", 24h * 30);
  Daemon front = startFront(tmp, id);
  std::string url = frontURL(front);
  ASSERT_FALSE(url.empty()) << front.output();

  // Two servers declared by an administrator, each with its one-time code.
  const std::string web1 = enrolCode("web1"), web2 = enrolCode("web2");

  // A certificate other than the panel's is refused inside the handshake,
  // and the code stays good.
  auto other = fakepanel::MakeCert("panel.test", 24h);
  auto refused = runAgent({"enrol", "--url=" + url, "--code=" + web1, "--fingerprint=" + other.fingerprint()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the certificate of Tavrion does not match the pinned fingerprint"), std::string::npos)
      << refused.err;

  // Pinned by the public key, then by the certificate's fingerprint: the
  // second enrolment leaves the agent configured for web1.
  auto byPin = runAgent({"enrol", "--url=" + url, "--code=" + web2, "--pin=" + id.pin()});
  EXPECT_EQ(byPin.exitCode, 0) << byPin.err;
  EXPECT_EQ(byPin.out, "enrolled as web2\n");
  auto byFingerprint = runAgent({"enrol", "--url=" + url + "/", "--code=" + web1, "--fingerprint=" + id.fingerprint()});
  ASSERT_EQ(byFingerprint.exitCode, 0) << byFingerprint.err << "\nbroker:\n" << broker.output();
  EXPECT_EQ(byFingerprint.out, "enrolled as web1\n");
  json config = text::ParseJSONOrThrow(readFile("/etc/tavrion-agent/agent.json"));
  EXPECT_EQ(config["fingerprint"], id.fingerprint());
  EXPECT_EQ(config["token"].get<std::string>().size(), 64u);
  // A spent code is refused by the panel, and the answer reaches the agent.
  auto again = runAgent({"enrol", "--url=" + url, "--code=" + web1, "--fingerprint=" + id.fingerprint()});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "tavrion-agent: refused: invalid_enrolment_code\n");

  // The agent's own executor carries the actions out; systemctl is a
  // stand-in that writes down what it was asked and calls every unit
  // active, so nothing of this host is restarted.
  tmp.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + shellQuote(tmp.file("systemctl.log")) +
                                 "\ncase \"$1\" in is-active) echo active ;; esac\n");
  ::chmod(tmp.file("bin/systemctl").c_str(), 0700);
  const std::vector<std::string> agentEnv = {"PATH=" + tmp.file("bin") + ":" + envOf("PATH")};
  auto stateOf = [](const std::string& name) -> json {
    json list = envelopeOf({"fleet", "list"});
    for (const auto& s : list["results"]["server"])
      if (s["name"] == name) return s;
    return json::object();
  };

  // The first cycle of `run` reports at once: web1 has its metrics and the
  // capabilities its agent offers. (Enrolment alone already counts as
  // being seen.)
  auto reported = [&](const json& s) { return s.contains("load1") && !s["capabilities"].empty(); };
  {
    Daemon agentRun({envOf("TAVRION_AGENT_BIN"), "run"}, tmp.file("agent1.log"), agentEnv);
    EXPECT_TRUE(waitFor([&] { return reported(stateOf("web1")); }))
        << stateOf("web1").dump(2) << "\nagent:\n" << agentRun.output();
    EXPECT_TRUE(agentRun.running()) << "the report loop ended:\n" << agentRun.output();
  }

  // An action queued now comes back with the next report, here the first
  // of a fresh `run`.
  json queued = envelopeOf({"fleet", "actionRequest", "--names=web1", "--action=restart_service",
                            "--param=nginx.service"});
  ASSERT_EQ(queued["results"]["action"][0]["queued"], true) << queued.dump(2);
  Daemon agentRun({envOf("TAVRION_AGENT_BIN"), "run"}, tmp.file("agent2.log"), agentEnv);

  json action, list;
  bool finished = waitFor([&] {
    list = envelopeOf({"fleet", "actionList", "--name=web1"});
    if (list["results"]["action"].empty()) return false;
    action = list["results"]["action"][0];
    return action["state"] != "pending" && action["state"] != "sent";
  }, 30s);
  std::string agentLog = agentRun.output();
  EXPECT_TRUE(agentRun.running()) << "the report loop ended:\n" << agentLog;
  agentRun.stop();
  ASSERT_TRUE(finished) << list.dump(2) << "\nagent:\n" << agentLog << "\nbroker:\n" << broker.output();
  EXPECT_EQ(action["state"], "done") << action.dump(2);
  EXPECT_EQ(action["result"], "nginx.service is active") << action.dump(2);
  std::string asked = readFile(tmp.file("systemctl.log"));
  EXPECT_NE(asked.find("restart -- nginx.service\n"), std::string::npos) << asked;
  EXPECT_EQ(agentLog.find("failed"), std::string::npos) << agentLog;

  // web1 is online with the metrics of its last report; web2 enrolled and
  // never reported.
  json s1 = stateOf("web1");
  EXPECT_EQ(s1["state"], "online") << s1.dump(2);
  EXPECT_EQ(s1["agent_version"], "0.1.2");
  EXPECT_EQ(s1["ip"], "127.0.0.1");
  EXPECT_EQ(s1["capabilities"], json::array({"restart_service"})) << s1.dump(2);
  for (const char* metric : {"load1", "mem_pct", "disk_pct", "cpu_count", "uptime_s"})
    EXPECT_TRUE(s1.contains(metric) && s1[metric].is_number()) << metric << "\n" << s1.dump(2);
  EXPECT_GT(s1["cpu_count"].get<int>(), 0);
  json s2 = stateOf("web2");
  EXPECT_EQ(s2["enrolled_at"].is_string(), true) << s2.dump(2);
  EXPECT_FALSE(reported(s2)) << s2.dump(2);

  // The journal names the agent and the address the front saw.
  json journal = envelopeOf({"audit", "list", "--action=fleet.actionResult"});
  ASSERT_FALSE(journal["results"].begin()->empty()) << journal.dump(2);
  json entry = (*journal["results"].begin())[0];
  EXPECT_EQ(entry["actor"], "agent:web1") << entry.dump(2);
  EXPECT_EQ(entry["ip"], "127.0.0.1") << entry.dump(2);

  front.stop();
  EXPECT_EQ(broker.stop(), 0) << broker.output();
}
