#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/tunnel_client.hpp"
#include "fake_panel.hpp"
#include "support.hpp"
#include "test_shell.hpp"

using namespace std::chrono_literals;
using tunnel::Stream;

namespace {

// A stand-in bastion: answers hellos as told, keeps the control connection
// and hands session connections to the test.
class Bastion {
 public:
  enum Mode { accept, refuse, garbage, silent };

  Bastion() : l_(id, [this](std::shared_ptr<Stream> s) { serve(std::move(s)); }) {}
  ~Bastion() {
    std::lock_guard<std::mutex> g(mu);
    for (auto& s : all_) s->close();
  }

  fakepanel::Identity id = fakepanel::MakeCert("tavrion-bastion", std::chrono::hours(24));
  std::atomic<Mode> mode{accept};
  std::string afterReply;  // written on a control connection after the reply

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hellos;        // the raw lines
  std::vector<std::string> controlLines;  // what followed on control connections
  std::shared_ptr<Stream> control;
  std::deque<std::shared_ptr<Stream>> sessions;
  int controls = 0;

  std::string addr() const { return l_.addr(); }
  int port() const { return l_.port(); }

  template <class Pred>
  bool waitUntil(Pred p, std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, d, p);
  }
  void open(const tunnel::Open& o) {
    std::shared_ptr<Stream> c;
    {
      std::lock_guard<std::mutex> g(mu);
      c = control;
    }
    ASSERT_TRUE(c);
    tunnel::WriteLine(*c, tunnel::EncodeOpen(o), tunnel::after(5s));
  }
  void writeControl(const std::string& raw) {
    std::lock_guard<std::mutex> g(mu);
    control->writeAll(raw, tunnel::after(5s));
  }

 private:
  void serve(std::shared_ptr<Stream> s) {
    {
      std::lock_guard<std::mutex> g(mu);
      all_.push_back(s);
    }
    std::string line;
    try {
      line = tunnel::ReadLine(*s, tunnel::after(10s));
    } catch (const tunnel::Error&) {
      return;
    }
    auto h = tunnel::ParseHello(line);
    {
      std::lock_guard<std::mutex> g(mu);
      hellos.push_back(line);
      cv.notify_all();
    }
    if (!h) return;
    try {
      switch (mode.load()) {
        case refuse:
          tunnel::WriteLine(*s, tunnel::EncodeReply({false, "", "unauthorized"}), tunnel::after(5s));
          return;
        case garbage:
          tunnel::WriteLine(*s, "{\"ok\":tru", tunnel::after(5s));
          return;
        case silent:
          tunnel::ReadLine(*s, tunnel::after(10s));
          return;
        case accept:
          break;
      }
      tunnel::WriteLine(*s, tunnel::EncodeReply({true, "web1", ""}), tunnel::after(5s));
      if (h->hello == "session") {
        std::lock_guard<std::mutex> g(mu);
        sessions.push_back(s);
        cv.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        control = s;
        ++controls;
        cv.notify_all();
      }
      if (!afterReply.empty()) s->writeAll(afterReply, tunnel::after(5s));
      for (;;) {
        std::string got = tunnel::ReadLine(*s, tunnel::after(10s));
        std::lock_guard<std::mutex> g(mu);
        controlLines.push_back(got);
        cv.notify_all();
      }
    } catch (const tunnel::Error&) {
    }
    std::lock_guard<std::mutex> g(mu);
    if (control == s) control.reset();
    cv.notify_all();
  }

  fakepanel::TlsListener l_;
  std::vector<std::shared_ptr<Stream>> all_;
};

void setUp(agent::Tunnel& t, const Bastion& b) {
  t.Addr = b.addr();
  t.Fingerprint = b.id.fingerprint();
  t.Token = "tok";
  t.ShellCmd = sh();
  t.Consent = [] { return true; };
  t.times.keepAlive = 50ms;
  t.times.reply = 2s;
}

// Reads a session's frames until its output holds `want`; the exit
// payload when the exit frame comes first.
std::string readUntil(Stream& s, const std::string& want) {
  std::string out;
  const auto d = tunnel::after(10s);
  while (out.find(want) == std::string::npos) {
    auto f = tunnel::ReadFrame(s, d);
    if (f.type == tunnel::FrameExit) return "exit:" + std::to_string(tunnel::ParseExit(f.payload));
    if (f.type == tunnel::FrameData) out += f.payload;
  }
  return want;
}

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Runs the tunnel's loop until the end of the scope.
struct Running {
  agent::Tunnel& t;
  agent::Cancel cancel;
  std::thread thread;
  explicit Running(agent::Tunnel& tun) : t(tun), thread([this] { t.Run(cancel); }) {}
  ~Running() {
    cancel.cancel();
    thread.join();
  }
};

}  // namespace

TEST(TunnelClient, ControlOpensSessionsAndKeepsAlive) {
  std::ostringstream log;
  agent::Tunnel t;
  {
    Bastion b;
    setUp(t, b);
    t.log = &log;
    Running run(t);
    ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
    ASSERT_TRUE(b.waitUntil([&] { return b.controlLines.size() >= 2; }));
    {
      std::lock_guard<std::mutex> g(b.mu);
      EXPECT_EQ(b.hellos[0], R"({"hello":"control","token":"tok"})");
      EXPECT_EQ(b.controlLines[0], R"({"ping":1})");
    }

    // Lines that are not open requests are skipped; the connection stays.
    b.writeControl("not json\n{\"open\":\"\"}\n{\"open\":\"x\",\"cols\":70000,\"rows\":24}\n[]\n");
    b.open({"0123456789abcdef0123456789abcdef", 80, 24, "xterm", ""});
    ASSERT_TRUE(b.waitUntil([&] { return b.sessions.size() == 1; }));
    std::shared_ptr<Stream> s;
    {
      std::lock_guard<std::mutex> g(b.mu);
      EXPECT_EQ(b.hellos.size(), 2u);
      EXPECT_EQ(b.hellos[1], R"({"hello":"session","token":"tok","session":"0123456789abcdef0123456789abcdef"})");
      EXPECT_EQ(b.controls, 1);
      s = b.sessions.front();
    }
    tunnel::WriteFrame(*s, 'D', "echo hi-$((40+2)); exit 5\n", tunnel::after(5s));
    EXPECT_EQ(readUntil(*s, "hi-42"), "hi-42");
    EXPECT_EQ(readUntil(*s, "\x01never"), "exit:5");
  }
  EXPECT_EQ(log.str(), "");
}

TEST(TunnelClient, AtMostFiveSessionsAndNothingLeaks) {
  const int fdsBefore = countEntries("/proc/self/fd");
  const int tasksBefore = countEntries("/proc/self/task");
  {
    agent::Tunnel t;
    Bastion b;
    setUp(t, b);
    Running run(t);
    ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
    for (int i = 0; i < 6; ++i) b.open({"s" + std::to_string(i), 80, 24, "xterm", ""});
    ASSERT_TRUE(b.waitUntil([&] { return b.sessions.size() == 5; }));
    // The sixth is dropped without an answer.
    EXPECT_FALSE(b.waitUntil([&] { return b.hellos.size() > 6; }, 300ms));
    EXPECT_EQ(t.openSessions(), 5);

    // One ends (the bastion hangs up); the next request is served.
    std::shared_ptr<Stream> first;
    {
      std::lock_guard<std::mutex> g(b.mu);
      first = b.sessions.front();
    }
    first->close();
    for (int i = 0; i < 500 && t.openSessions() != 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.openSessions(), 4);
    b.open({"s6", 80, 24, "xterm", ""});
    ASSERT_TRUE(b.waitUntil([&] { return b.sessions.size() == 6; }));
    std::lock_guard<std::mutex> g(b.mu);
    EXPECT_EQ(b.hellos.back(), R"({"hello":"session","token":"tok","session":"s6"})");
  }
  // Sessions, their shells, pumps and connections are all gone. Threads of
  // earlier tests may end meanwhile, so there may be fewer, never more.
  for (int i = 0; i < 200 && countEntries("/proc/self/task") > tasksBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(countEntries("/proc/self/task"), tasksBefore);
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
}

TEST(TunnelClient, RefusalsAndSilence) {
  struct Case {
    Bastion::Mode mode;
    std::string afterReply;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{Bastion::refuse, "", "the bastion refused this agent"},
                                         {Bastion::garbage, "", "the bastion refused this agent"},
                                         {Bastion::silent, "", "read: i/o timeout"},
                                         {Bastion::accept, std::string(5000, 'x'), "handshake line too long"}}) {
    agent::Tunnel t;
    Bastion b;
    setUp(t, b);
    t.times.reply = 300ms;
    b.mode = c.mode;
    b.afterReply = c.afterReply;
    agent::Cancel cancel;
    EXPECT_EQ(t.control(cancel), c.want);
  }
}

TEST(TunnelClient, AWrongPinNeverSendsTheToken) {
  agent::Tunnel t;
  Bastion b;
  setUp(t, b);
  agent::Cancel cancel;
  t.Fingerprint = fakepanel::MakeCert("other", std::chrono::hours(1)).fingerprint();
  EXPECT_EQ(t.control(cancel), "the bastion's certificate does not match the pinned fingerprint");
  t.Fingerprint = b.id.fingerprint().substr(1);
  EXPECT_EQ(t.control(cancel), "no pinned fingerprint for the tunnel");
  EXPECT_FALSE(b.waitUntil([&] { return !b.hellos.empty(); }, 200ms));

  // The upper-case form with colons pins the same certificate.
  std::string upper;
  for (std::size_t i = 0; i < b.id.fingerprint().size(); ++i) {
    if (i && i % 2 == 0) upper += ':';
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(b.id.fingerprint()[i])));
  }
  t.Fingerprint = upper;
  Running run(t);
  EXPECT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
}

TEST(TunnelClient, BackOff) {
  agent::Tunnel t;
  Bastion b;
  setUp(t, b);
  std::ostringstream log;
  t.log = &log;
  t.times = {1s, 2s, 1s, 2ms, 10ms, 300ms};
  b.mode = Bastion::refuse;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> pauses;
  t.onPause = [&](std::chrono::milliseconds p) {
    std::lock_guard<std::mutex> g(mu);
    pauses.push_back(p);
    cv.notify_all();
  };
  auto waitPauses = [&](std::size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 10s, [&] { return pauses.size() >= n; });
  };
  std::size_t atControl;
  {
    Running run(t);
    ASSERT_TRUE(waitPauses(6));
    b.mode = Bastion::accept;
    ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
    {
      std::lock_guard<std::mutex> g(mu);
      atControl = pauses.size();
    }
    // A connection that lasted longer than the long run resets the pause.
    std::this_thread::sleep_for(400ms);
    std::lock_guard<std::mutex> g(b.mu);
    b.control->close();
  }
  ASSERT_GT(pauses.size(), atControl);
  std::vector<std::chrono::milliseconds> first(pauses.begin(), pauses.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{2ms, 4ms, 8ms, 16ms, 16ms, 16ms}));
  EXPECT_EQ(pauses[atControl], 2ms);
  EXPECT_EQ(log.str().substr(0, 39), "tunnel: the bastion refused this agent\n");
}

TEST(TunnelClient, Address) {
  EXPECT_EQ(agent::tunnelAddress("https://panel.example.com:2304", "2305"), "panel.example.com:2305");
  EXPECT_EQ(agent::tunnelAddress("https://[2001:db8::1]:2304/x", "2305"), "[2001:db8::1]:2305");
  EXPECT_EQ(agent::tunnelAddress("https://10.0.0.1", "2305"), "10.0.0.1:2305");
  EXPECT_EQ(agent::tunnelAddress("https://:2304", "2305"), "");
}

TEST(TunnelClient, StartsOnceFromTheAnswer) {
  Bastion b;
  std::atomic<int> asked{0};
  bool shell = false;
  auto start = agent::tunnelStarter("https://127.0.0.1:1", "tok", [&] {
    ++asked;
    return shell ? std::vector<std::string>{"restart", "shell"} : std::vector<std::string>{"restart"};
  });
  auto answer = [&](const std::string& fp, const std::string& port) {
    return text::ParseJSONOrThrow(R"({"success":true,"results":{"agent":[{"tunnel":{"fingerprint":")" + fp +
                             R"(","port":")" + port + R"("}}]}})");
  };
  const std::string port = std::to_string(b.port());
  start(answer(b.id.fingerprint(), port));  // no "shell": nothing starts
  shell = true;
  start(text::ParseJSONOrThrow(R"({"success":true,"results":{"agent":[{}]}})"));
  start(answer("", port));
  EXPECT_FALSE(b.waitUntil([&] { return !b.hellos.empty(); }, 200ms));
  start(answer(b.id.fingerprint(), port));
  start(answer(b.id.fingerprint(), port));
  ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
  EXPECT_FALSE(b.waitUntil([&] { return b.controls > 1; }, 200ms));
  EXPECT_EQ(asked, 5);
}

// An answer that named a port where nothing listens (a start of the
// bastion that failed had written it) is mended by a later one: the next
// dial goes to the port the newest answer gives, without a restart.
TEST(TunnelClient, TheNewestAnswersPortIsDialled) {
  Bastion b;
  auto start = agent::tunnelStarter("https://127.0.0.1:1", "tok", [] { return std::vector<std::string>{"shell"}; });
  auto answer = [&](int port) {
    return text::ParseJSONOrThrow(R"({"success":true,"results":{"agent":[{"tunnel":{"fingerprint":")" +
                                  b.id.fingerprint() + R"(","port":")" + std::to_string(port) + R"("}}]}})");
  };
  start(answer(testing_support::FreeLoopbackPort()));
  EXPECT_FALSE(b.waitUntil([&] { return !b.hellos.empty(); }, 200ms));
  start(answer(b.port()));
  EXPECT_TRUE(b.waitUntil([&] { return b.control != nullptr; }, 20s));
}

TEST(TunnelClient, StopWaitsForASlowSession) {
  Bastion b;
  agent::Tunnel t;
  setUp(t, b);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false, answered = false;
  t.Consent = [&] {
    std::unique_lock<std::mutex> g(mu);
    asked = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    answered = true;
    return true;
  };
  agent::Cancel cancel;
  std::atomic<bool> returned{false};
  std::thread run([&] {
    t.Run(cancel);
    returned = true;
  });
  ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
  b.open({"slow", 80, 24, "xterm", ""});
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return asked; }));
  }
  cancel.cancel();
  // The control connection is gone, the session still asks for consent.
  ASSERT_TRUE(b.waitUntil([&] { return b.control == nullptr; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(t.openSessions(), 1);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  run.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(t.openSessions(), 0);
}

TEST(TunnelClient, TheLastHookStopsTheTunnel) {
  Bastion b;
  const int tasksBefore = countEntries("/proc/self/task");
  {
    auto start = agent::tunnelStarter("https://127.0.0.1:1", "tok", [] { return std::vector<std::string>{"shell"}; });
    auto copy = start;
    start(text::ParseJSONOrThrow(R"({"results":{"agent":[{"tunnel":{"fingerprint":")" + b.id.fingerprint() +
                            R"(","port":")" + std::to_string(b.port()) + R"("}}]}})"));
    ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
    start = nullptr;
    // A copy still holds it: the control connection stays.
    EXPECT_FALSE(b.waitUntil([&] { return b.control == nullptr; }, 200ms));
  }
  // The last copy went: the control loop was cancelled and joined.
  EXPECT_TRUE(b.waitUntil([&] { return b.control == nullptr; }));
  for (int i = 0; i < 200 && countEntries("/proc/self/task") > tasksBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(countEntries("/proc/self/task"), tasksBefore);
}

// A shell that ignores the hang-up (`trap '' HUP` in a login script) is
// killed once its grace has passed: it holds neither its session after the
// bastion closed it nor the agent's stop (nor so an update's restart).
TEST(TunnelClient, AShellThatIgnoresTheHangUpHoldsNeitherItsSessionNorTheStop) {
  testing_support::TempDir dir;
  const std::string pids = dir.file("pids");
  Bastion b;
  agent::Tunnel t;
  setUp(t, b);
  t.times.hangUp = 300ms;
  t.ShellCmd = sh({"-c", "echo $$ >> " + pids + "; trap '' HUP; echo ready; exec sleep 600"});
  agent::Cancel cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread run([&] {
    t.Run(cancel);
    std::lock_guard<std::mutex> g(mu);
    returned = true;
    cv.notify_all();
  });
  // Whatever way the test is left, the shells end and the loop is joined.
  struct Reap {
    const std::string& pids;
    agent::Cancel& cancel;
    std::thread& run;
    ~Reap() {
      cancel.cancel();
      std::ifstream in(pids);
      for (pid_t pid; in >> pid;) ::kill(-pid, SIGKILL);
      run.join();
    }
  } reap{pids, cancel, run};
  ASSERT_TRUE(b.waitUntil([&] { return b.control != nullptr; }));
  auto openShell = [&](const std::string& id, std::size_t n) {
    b.open({id, 80, 24, "xterm", ""});
    EXPECT_TRUE(b.waitUntil([&] { return b.sessions.size() == n; }));
    std::lock_guard<std::mutex> g(b.mu);
    return b.sessions.back();
  };

  auto first = openShell("closed", 1);
  ASSERT_EQ(readUntil(*first, "ready"), "ready");
  first->close();
  for (int i = 0; i < 2000 && t.openSessions() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.openSessions(), 0) << "the session outlived the bastion's close";

  auto second = openShell("stopped", 2);
  ASSERT_EQ(readUntil(*second, "ready"), "ready");
  cancel.cancel();
  std::unique_lock<std::mutex> g(mu);
  EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return returned; })) << "the stop waits for the shell";
}
