// The whole program: its command line, and enrolment and reports against a
// fake panel with /etc private to the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "fake_panel.hpp"
#include "support.hpp"

using namespace std::chrono_literals;

namespace {

std::string agentBin() {
  const char* p = std::getenv("TAVRION_AGENT_BIN");
  if (!p || !*p) throw std::runtime_error("TAVRION_AGENT_BIN is not set: run the tests through ctest");
  return p;
}

proc::Result runAgent(const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv = {agentBin()};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = 30s;
  return proc::Run(s);
}

// Runs the agent's command lines one after another in a private mount
// namespace whose /etc is an empty tmpfs: nothing of the host's /etc is
// read or written. Empty optional when namespaces are not available here.
std::optional<proc::Result> inPrivateEtc(const std::string& script, std::chrono::milliseconds timeout) {
  proc::Spec probe;
  probe.argv = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", "mount -t tmpfs none /etc"};
  probe.timeout = 10s;
  try {
    if (!proc::Run(probe).ok()) return std::nullopt;
  } catch (const proc::StartError&) {
    return std::nullopt;
  }
  proc::Spec s;
  s.argv = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", "mount -t tmpfs none /etc && " + script, "sh",
            agentBin()};
  s.timeout = timeout;
  return proc::Run(s);
}

}  // namespace

TEST(Program, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  } cases[] = {
      {{}, 2, "", "usage: tavrion-agent enrol --url=https://"},
      {{"status"}, 2, "", "unknown command\n"},
      {{"version"}, 0, "0.1.2\n", ""},
      {{"enrol"}, 1, "", "tavrion-agent: --url and --code are required\n"},
      {{"enrol", "--url", "http://panel:2304", "--code=abc"}, 1, "",
       "tavrion-agent: --url must be an https address: the enrolment code and the token must never travel in clear\n"},
      {{"enrol", "--nope=1"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"enrol", "--url"}, 2, "", "flag needs an argument: -url\n"},
      {{"enrol", "--help"}, 0, "", "Usage of enrol:\n  --url string\n    \taddress of Tavrion's API\n"},
      // Words after the flags are ignored.
      {{"enrol", "--code=x", "extra", "--url=https://x"}, 1, "", "tavrion-agent: --url and --code are required\n"},
  };
  for (const auto& c : cases) {
    auto r = runAgent(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, c.status) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << shown << r.err;
  }
  auto help = runAgent({"enrol", "-h"});
  EXPECT_NE(help.err.find("  --pin string\n    \tbase64 SHA-256 of Tavrion's public key (pins the key, which survives "
                          "a renewal of the certificate)\n"),
            std::string::npos);
}

TEST(Program, EnrolThenRun) {
  auto id = fakepanel::MakeCert("panel.test", 24h);
  fakepanel::Server panel(id, [](const fakepanel::Request& r) {
    auto action = text::ParseJSONOrThrow(r.body)["action"];
    if (action == "enrol") return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1","token":"T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm"})"));
    return fakepanel::Answer(200, fakepanel::Success(R"({"name":"web1","actions":[]})"));
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(panel.port());
  // Before enrolment `run` refuses; after it, the first report goes at once
  // and the loop is still running when the time limit ends it.
  auto r = inPrivateEtc("\"$1\" run; echo \"run:$?\"; \"$1\" enrol --url=" + url + " --code=C1 --fingerprint=" +
                            id.fingerprint() + " && stat -c %a /etc/tavrion-agent /etc/tavrion-agent/agent.json" +
                            " && exec \"$1\" run",
                        3s);
  if (!r) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->out, "run:1\nenrolled as web1\n700\n600\n");
  EXPECT_EQ(r->err.substr(0, 61), "tavrion-agent: not enrolled: run `tavrion-agent enrol` first\n");
  auto reqs = panel.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(text::ParseJSONOrThrow(reqs[1].body)["action"], "report");
  EXPECT_EQ(reqs[1].headers["x-api-token"], "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
}
