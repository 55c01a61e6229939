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

#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using testing_support::RunTavrion;
using text::json;

namespace {

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return v;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A text in single quotes for a shell script.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The commands the road needs, each looked up the way a person would:
// `tavrion help <group> <command>` shows the command's own usage only when
// it exists. Gives the missing ones.
std::vector<std::string> missingCommands() {
  std::vector<std::string> missing;
  for (const char* c : {"db migrate", "broker serve", "api exec", "fleet create", "fleet list", "fleet actionRequest",
                        "fleet actionList", "audit list"}) {
    std::string group(c, std::strchr(c, ' ')), name(std::strchr(c, ' ') + 1);
    auto r = RunTavrion({"help", group, name});
    if (r.out.find("Usage: " + name + " ") == std::string::npos) missing.emplace_back(c);
  }
  return missing;
}

// Gives this process a mount namespace whose /etc is the host's under a
// writable overlay kept on a tmpfs in `scratch`. The children started
// afterwards share it. Undone at the end so that `scratch` can be removed.
class PrivateEtc {
 public:
  explicit PrivateEtc(std::string scratch) : scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("tmpfs");
    std::filesystem::create_directories(scratch_ + "/upper");
    std::filesystem::create_directories(scratch_ + "/work");
    std::string opts = "lowerdir=/etc,upperdir=" + scratch_ + "/upper,workdir=" + scratch_ + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) fail("overlay on /etc");
  }
  ~PrivateEtc() {
    ::umount2("/etc", MNT_DETACH);
    ::umount2(scratch_.c_str(), MNT_DETACH);
  }
  PrivateEtc(const PrivateEtc&) = delete;
  PrivateEtc& operator=(const PrivateEtc&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
  std::string scratch_;
};

// A long-running program in a process group of its own, its output in a
// file; stopped with SIGTERM (then SIGKILL) at the end.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::string log, std::vector<std::string> extraEnv = {})
      : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || null < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Daemon() { stop(); }
  // The exit status, or -1 for a signal.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return finish(st);
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    return finish(st);
  }
  bool running() {
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) finish(st);
    return pid_ > 0;
  }
  std::string output() const { return readFile(log_); }

 private:
  int finish(int st) {
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  std::string log_;
  pid_t pid_ = 0;
  int status_ = -1;
};

// Polls `ready` every 50 ms until it holds or `limit` passes.
template <typename F>
bool waitFor(F ready, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

json envelopeOf(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  a.push_back("--output=json");
  auto r = RunTavrion(a);
  try {
    return json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "no envelope from tavrion " << args[0] << " " << args[1] << ":\n" << r.out << r.err;
    return json::object();
  }
}

proc::Result runAgent(const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv = {envOf("TAVRION_AGENT_BIN")};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = 60s;
  return proc::Run(s);
}

}  // namespace

TEST(MainRoad, AnAgentEnrolsReportsAndCarriesOutAnAction) {
  if (auto missing = missingCommands(); !missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    GTEST_SKIP() << "tavrion has no " << list << " yet";
  }
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  // The front's Unix user, the only peer the broker accepts on api.sock: the
  // test's own user, since the front runs as the test.
  // A host that is a panel already has one: the test's takes its place.
  {
    std::string kept;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("tavrion-api:", 0) != 0) kept += line + "\n";
    in.close();
    std::ofstream passwd("/etc/passwd", std::ios::trunc);
    passwd << kept << "tavrion-api:x:" << ::getuid() << ":" << ::getgid() << "::/nonexistent:/usr/sbin/nologin\n";
  }

  testing_support::TestDatabase db("e2e");
  auto migrated = RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;

  // The broker runs its children with nothing of its environment: this
  // wrapper hands them the private database, as the configuration file
  // under the install root does on a panel host.
  std::string wrapper = "#!/bin/sh\nexec /usr/bin/env";
  for (const char* k : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
    if (const char* v = std::getenv(k)) wrapper += " " + shellQuote(std::string(k) + "=" + v);
  wrapper += " " + shellQuote(testing_support::TavrionBin()) + " \"$@\"\n";
  tmp.write("tavrion-child", wrapper);
  ::chmod(tmp.file("tavrion-child").c_str(), 0700);
  Daemon broker({testing_support::TavrionBin(), "broker", "serve", "--socket-dir=" + tmp.file("run"),
                 "--executable=" + tmp.file("tavrion-child")},
                tmp.file("broker.log"));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tmp.file("run/api.sock")); })) << broker.output();
  // Only the application whose user exists gets a socket.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("run/admin.sock")));

  // The front, with a self-signed certificate made here.
  auto id = fakepanel::MakeCert("panel.test", 24h * 30);
  standin_test::writeIdentity(tmp, id);
  Daemon front({envOf("TAVRION_STANDIN_BIN"), "--listen=127.0.0.1:0", "--cert=" + tmp.file("cert.pem"),
                "--key=" + tmp.file("key.pem"), "--broker-socket=" + tmp.file("run/api.sock")},
               tmp.file("front.log"));
  std::string url;
  ASSERT_TRUE(waitFor([&] {
    std::string out = front.output();
    auto at = out.find("listening on ");
    auto eol = out.find('\n', at);
    if (at == std::string::npos || eol == std::string::npos) return false;
    url = "https://" + out.substr(at + 13, eol - at - 13);
    return true;
  })) << front.output();

  // Two servers declared by an administrator, each with its one-time code.
  auto codeOf = [](const std::string& name) {
    json e = envelopeOf({"fleet", "create", "--name=" + name});
    return e["results"]["server"][0]["enrol_code"].get<std::string>();
  };
  const std::string web1 = codeOf("web1"), web2 = codeOf("web2");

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
  json config = json::parse(readFile("/etc/tavrion-agent/agent.json"));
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
