#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "broker/policy.hpp"
#include "broker/serve.hpp"
#include "client.hpp"
#include "requests.hpp"
#include "core/text/json.hpp"
#include "child_process.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using broker_client::Exchange;
using json = text::json;

namespace {

std::string request(const json& args, const std::string& input = "", const std::string& actor = "",
                    const std::string& ip = "") {
  return json{{"args", args}, {"stdin", input}, {"actor", actor}, {"ip", ip}, {"session", "s1"}}.dump();
}

// A child run that the test holds until it lets go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  broker::RunFunc run(std::string answer) {
    return [this, answer](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
      std::unique_lock<std::mutex> l(mu);
      ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      return answer;
    };
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s * testing_support::Slowdown, [&] { return entered >= n; }))
        << entered << " of " << n;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// A broker serving a temporary directory in this process.
class Broker {
 public:
  explicit Broker(broker::Config cfg) {
    ::chmod(tmp_.path().c_str(), 0755);
    dir_ = tmp_.path() + "/run/tavrion";
    cfg.Dir = dir_;
    if (!cfg.Lookup)
      cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>({::getuid(), ::getgid()}); };
    if (!cfg.PeerUID) cfg.PeerUID = broker::PeerUIDFromSocket;
    thread_ = std::thread([this, cfg] {
      tid_ = ::gettid();
      try {
        broker::Serve(stop_, cfg);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      done_ = true;
    });
    testing_support::waitFor([&] {
      if (done_) return true;
      for (const auto& app : broker::Apps)
        if (cfg.Lookup(app.User) && !std::filesystem::exists(sock(app.Name))) return false;
      return true;
    }, 60s);
  }
  ~Broker() { Stop(); }
  void Stop() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // The thread that runs Serve (0 until it started).
  pid_t thread() const { return tid_; }
  const std::string& error() const { return error_; }
  std::string sock(const std::string& app) const { return dir_ + "/" + app + ".sock"; }
  const std::string& dir() const { return dir_; }

 private:
  testing_support::TempDir tmp_;
  std::string dir_;
  broker::Stop stop_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  std::string error_;
};

broker::Config adminConfig(std::map<std::string, broker::RoleScope> roles, broker::RunFunc run) {
  broker::Config cfg;
  cfg.Run = std::move(run);
  cfg.Role = [roles](const std::string& name) -> std::optional<broker::RoleScope> {
    auto it = roles.find(name);
    if (it == roles.end()) return std::nullopt;
    return it->second;
  };
  return cfg;
}


}  // namespace

TEST(Broker, RunsTheCheckedCommandAsAChild) {
  std::atomic<int> after{0};
  std::vector<std::string> afterArgs;
  auto cfg = adminConfig({{"ops1", {"operator", "web,db"}}}, broker::ExecRun(fakeChild()));
  cfg.AfterRequest = [&](const std::vector<std::string>& args) {
    afterArgs = args;
    ++after;
  };
  Broker b(cfg);
  auto a = Exchange(b.sock("admin"), request({"fleet", "list", "--tag=web"}, "echo err:to-stderr", "admin:ops1",
                                             "192.0.2.10"));
  json got = text::ParseJSONOrThrow(a.data);
  EXPECT_EQ(got["args"], json({"fleet", "list", "--tag=web", "--actor=admin:ops1", "--client-ip=192.0.2.10",
                               "--output=json", "--rbac-role=operator", "--rbac-scope=web,db"}));
  EXPECT_EQ(got["env"], json({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"}));
  EXPECT_EQ(got["stdin"], "echo err:to-stderr");
  // The hook runs once the answer is written, so the client may see the
  // answer first.
  EXPECT_TRUE(testing_support::waitFor([&] { return after.load() > 0; }));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(afterArgs, (std::vector<std::string>{"fleet", "list", "--tag=web"}));

  // Other applications get no role flags; an address that is no address
  // is passed empty.
  a = Exchange(b.sock("api"), request({"api", "exec"}, "echo", "admin:root", "web.example"));
  EXPECT_EQ(text::ParseJSONOrThrow(a.data)["args"], json({"api", "exec", "--actor=api:unverified", "--client-ip=", "--output=json"}));
  a = Exchange(b.sock("bastion"), request({"bastion", "resolve", "--login=ops1-web1"}, "echo", "", "::1"));
  EXPECT_EQ(text::ParseJSONOrThrow(a.data)["args"],
            json({"bastion", "resolve", "--login=ops1-web1", "--actor=bastion", "--client-ip=::1", "--output=json"}));
  // A child that cannot start answers nothing, and that is the answer.
  auto missing = adminConfig({}, broker::ExecRun("/nonexistent/tavrion"));
  Broker b2(missing);
  EXPECT_EQ(Exchange(b2.sock("api"), request({"api", "exec"})).data, "");
}

TEST(Broker, RefusesWithoutRunning) {
  std::atomic<int> runs{0};
  auto cfg = adminConfig({{"rd", {"reader", ""}}, {"unknown", {"admin", ""}}},
                         [&](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
                           ++runs;
                           return std::string("ran");
                         });
  std::atomic<int> after{0};
  cfg.AfterRequest = [&](const std::vector<std::string>&) { ++after; };
  Broker b(cfg);
  const std::string badJSON = refusal("invalid_request", "the request is not valid JSON");
  struct Case {
    const char* name;
    std::string app, body, want;
  };
  const std::vector<Case> cases = {
      {"empty", "admin", "", badJSON},
      {"not JSON", "admin", "{args:", badJSON},
      {"array", "api", R"(["api","exec"])", badJSON},
      {"null", "api", "null", badJSON},
      {"args a string", "api", R"({"args":"api exec"})", badJSON},
      {"args of numbers", "api", R"({"args":["api",1]})", badJSON},
      {"actor a number", "api", R"({"args":["api","exec"],"actor":5})", badJSON},
      {"trailing garbage", "api", R"({"args":["api","exec"]} x)", badJSON},
      {"no args", "api", "{}", refusal("invalid_request", "a command and at most 64 arguments are required")},
      {"wrong command", "api", request({"version"}), refusal("command_not_permitted", "the API may only run api exec")},
      {"broker flag", "admin", request({"fleet", "list", "--rbac-role=admin"}, "", "admin:rd"),
       refusal("invalid_request", "--rbac-role is set by the broker")},
      {"role", "admin", request({"fleet", "actionRequest"}, "", "admin:rd"),
       refusal("role_forbidden", "your role (reader) does not allow this")},
      {"no such operator", "admin", request({"fleet", "list"}, "", "admin:ghost"),
       refusal("role_forbidden", "your role (none) does not allow this")},
      // "unknown" stands in for a missing name; it is never looked up, even
      // though an operator of that name exists here.
      {"no name", "admin", request({"user", "whoami"}, "", "ops1"),
       refusal("role_forbidden", "your role (none) does not allow this")},
      {"empty name", "admin", request({"user", "whoami"}, "", "admin:"),
       refusal("role_forbidden", "your role (none) does not allow this")},
      {"self call of another", "admin", request({"user", "whoami", "--username=x"}, "", "admin:rd"),
       refusal("role_forbidden", "this concerns another account")},
      {"too large", "api", std::string(broker::maxRequest + 1, ' '),
       refusal("invalid_request", "the request is unreadable or too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(b.sock(c.app), c.body).data, c.want);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(after, 0);

  // Exactly the limit is read; null and unknown keys read as empty.
  std::string body = R"({"args":["api","exec"],"ip":null,"extra":[1]})";
  body += std::string(broker::maxRequest - body.size(), ' ');
  EXPECT_EQ(Exchange(b.sock("api"), body).data, "ran");
  EXPECT_EQ(Exchange(b.sock("admin"), request({"user", "verify", "--username=x"}, "", "ops1")).data, "ran");
  EXPECT_EQ(Exchange(b.sock("admin"), request({"user", "whoami", "--username=rd"}, "", "admin:rd")).data, "ran");
  EXPECT_EQ(runs, 3);
  // Invalid UTF-8 in a value does not make the request unreadable.
  EXPECT_EQ(Exchange(b.sock("api"), "{\"args\":[\"api\",\"exec\"],\"stdin\":\"\xff\"}").data, "ran");
}

TEST(Broker, ReadLimitAndSlowClients) {
  auto cfg = adminConfig({}, [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return std::string("ran");
  });
  cfg.ReadTimeout = 600ms;
  Broker b(cfg);
  const std::string unreadable = refusal("invalid_request", "the request is unreadable or too large");
  // Never half-closes: refused once the limit passes, not before (nor
  // never).
  auto t0 = broker::Clock::now();
  EXPECT_EQ(Exchange(b.sock("api"), request({"api", "exec"}), false).data, unreadable);
  auto took = broker::Clock::now() - t0;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 15s * testing_support::Slowdown);
  // Connects and sends nothing at all.
  int fd = broker_client::Open(b.sock("api"), "", false);
  EXPECT_EQ(broker_client::ReadAll(fd), unreadable);
  // Half-closes after a pause well within the limit: served.
  cfg.ReadTimeout = 60s;
  Broker patient(cfg);
  fd = broker_client::Open(patient.sock("api"), request({"api", "exec"}), false);
  std::this_thread::sleep_for(300ms);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(broker_client::ReadAll(fd), "ran");
}

TEST(Broker, BusyAtTheCapAtOnce) {
  Gate gate;
  auto cfg = adminConfig({{"ops1", {"admin", ""}}}, gate.run("done"));
  cfg.ReadTimeout = 60s * testing_support::Slowdown;
  Broker b(cfg);
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) fds.push_back(broker_client::Open(b.sock("admin"), request({"version"}, "", "admin:ops1")));
  gate.waitEntered(16);
  const std::string busy = refusal("busy", "too many requests in flight");
  auto t0 = broker::Clock::now();
  EXPECT_EQ(Exchange(b.sock("admin"), request({"version"}, "", "admin:ops1")).data, busy);
  // Busy comes before the peer is checked or anything read: even a client
  // that never finishes its request gets it at once.
  EXPECT_EQ(Exchange(b.sock("admin"), "{", false).data, busy);
  EXPECT_LT(broker::Clock::now() - t0, cfg.ReadTimeout / 3);
  gate.release();
  int answered = 0, busies = 0;
  for (int fd : fds) {
    std::string got = broker_client::ReadAll(fd);
    if (got == "done") ++answered;
    if (got == busy) ++busies;
  }
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(busies, 0);
  // The slots are back.
  EXPECT_EQ(Exchange(b.sock("admin"), request({"version"}, "", "admin:ops1")).data, "done");
}

TEST(Broker, BastionCapIs64) {
  Gate gate;
  auto cfg = adminConfig({}, gate.run("done"));
  Broker b(cfg);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(broker_client::Open(b.sock("bastion"), request({"bastion", "sweep"})));
  gate.waitEntered(64);
  EXPECT_EQ(Exchange(b.sock("bastion"), request({"bastion", "sweep"})).data, refusal("busy", "too many requests in flight"));
  gate.release();
  for (int fd : fds) EXPECT_EQ(broker_client::ReadAll(fd), "done");
}

TEST(Broker, StopWaitsForRequestsInFlight) {
  Gate gate;
  auto cfg = adminConfig({}, gate.run("finished"));
  auto b = std::make_unique<Broker>(cfg);
  std::string path = b->sock("api");
  int fd = broker_client::Open(path, request({"api", "exec"}));
  gate.waitEntered(1);
  std::thread stopper([&] { b->Stop(); });
  // Listeners are closed at once; the socket file stays, and the request
  // in flight holds the stop. A probe that still got in before the close
  // waits at the gate too: it asks for no answer.
  EXPECT_TRUE(testing_support::waitFor(
      [&] { return Exchange(path, request({"api", "exec"}), true, 10ms).connectErr == ECONNREFUSED; }));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(b->done());
  gate.release();
  EXPECT_EQ(broker_client::ReadAll(fd), "finished");
  stopper.join();
  EXPECT_TRUE(b->done());
  EXPECT_EQ(b->error(), "");
}

TEST(Broker, ChildTimeLimitAndOutputCap) {
  using testing_support::Slowdown;
  auto cfg = adminConfig({}, broker::ExecRun(fakeChild()));
  cfg.Timeout = 2s * Slowdown;
  Broker b(cfg);
  auto t0 = broker::Clock::now();
  // Cut at the limit, long before the child would end.
  EXPECT_EQ(Exchange(b.sock("api"), request({"api", "exec"}, "out:partial sleep:120000 out:late"), true, 300s).data,
            "partial");
  EXPECT_LT(broker::Clock::now() - t0, 60s);

  // A command past its limit is told first (SIGTERM) and given the grace
  // to end its step and answer; one that does not end is killed after it.
  testing_support::TempDir t;
  auto graced = adminConfig({}, broker::ExecRun(fakeChild(), 600s));
  graced.Timeout = 2s * Slowdown;
  Broker b1(graced);
  t0 = broker::Clock::now();
  EXPECT_EQ(Exchange(b1.sock("api"), request({"api", "exec"}, "onterm:" + t.file("term") + " out:partial sleep:120000"),
                     true, 300s)
                .data,
            "partialinterrupted");
  EXPECT_LT(broker::Clock::now() - t0, 60s);
  EXPECT_EQ(testing_support::ReadFile(t.file("term")), "SIGTERM");
  auto killed = adminConfig({}, broker::ExecRun(fakeChild(), 500ms));
  killed.Timeout = 2s * Slowdown;
  Broker b3(killed);
  t0 = broker::Clock::now();
  EXPECT_EQ(Exchange(b3.sock("api"), request({"api", "exec"}, "holdterm:" + t.file("held") + " out:partial sleep:120000"),
                     true, 300s)
                .data,
            "partial");
  EXPECT_LT(broker::Clock::now() - t0, 60s);
  EXPECT_EQ(testing_support::ReadFile(t.file("held")), "SIGTERM");

  auto big = adminConfig({}, broker::ExecRun(fakeChild()));
  big.Timeout = 300s * Slowdown;
  Broker b2(big);
  // The child goes on printing past the cap: it must still end normally,
  // not sit on a full pipe until its time limit.
  t0 = broker::Clock::now();
  auto a = Exchange(b2.sock("api"), request({"api", "exec"}, "flood:200000000 err:" + std::string(100, 'e')), true,
                    big.Timeout + 60s);
  EXPECT_LT(broker::Clock::now() - t0, big.Timeout / 2);
  EXPECT_EQ(a.data.size(), broker::maxOutput);
  EXPECT_EQ(a.data.find_first_not_of('x'), std::string::npos);
  // Exactly the cap comes whole.
  a = Exchange(b2.sock("api"), request({"api", "exec"}, "flood:" + std::to_string(broker::maxOutput)));
  EXPECT_EQ(a.data.size(), broker::maxOutput);
}

TEST(Broker, SocketsOwnersAndPeers) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give sockets away";
  auto cfg = adminConfig({}, [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return std::string("ran");
  });
  cfg.Lookup = [](const std::string& user) -> std::optional<broker::Account> {
    if (user == "tavrion-user") return std::nullopt;
    if (user == "tavrion-api") return broker::Account{65534, 65534};
    return broker::Account{0, 0};
  };
  Broker b(cfg);
  EXPECT_EQ(b.error(), "");
  EXPECT_FALSE(std::filesystem::exists(b.sock("user")));
  for (const char* app : {"admin", "api", "bastion"}) {
    struct stat st {};
    ASSERT_EQ(::stat(b.sock(app).c_str(), &st), 0) << app;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << app;
    EXPECT_EQ(st.st_uid, std::string(app) == "api" ? 65534u : 0u);
  }
  struct stat dir {};
  ASSERT_EQ(::stat(b.dir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  // The owner is served; root is another user on this socket and gets no
  // answer at all.
  EXPECT_EQ(broker_client::ExchangeAs(65534, b.sock("api"), request({"api", "exec"})), std::optional<std::string>("ran"));
  auto root = Exchange(b.sock("api"), request({"api", "exec"}));
  EXPECT_EQ(root.connectErr, 0);
  EXPECT_EQ(root.data, "");
  // Root's socket is closed to others by its mode.
  EXPECT_EQ(broker_client::ExchangeAs(65534, b.sock("admin"), request({"version"})), std::nullopt);
}

TEST(Broker, StaleSocketFileReplacedAndSetupFailure) {
  testing_support::TempDir tmp;
  std::string dir = tmp.path() + "/a/b";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/admin.sock") << "stale";
  broker::Stop stop;
  broker::Config cfg;
  cfg.Dir = dir;
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>({::getuid(), ::getgid()}); };
  cfg.PeerUID = broker::PeerUIDFromSocket;
  cfg.Run = [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) { return std::string(); };
  std::thread t([&] { broker::Serve(stop, cfg); });
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat((dir + "/bastion.sock").c_str(), &st) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/admin.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  stop.Request();
  t.join();

  // A directory that cannot be made ends Serve before anything is served.
  tmp.write("file", "x");
  cfg.Dir = tmp.file("file") + "/run";
  broker::Stop stop2;
  EXPECT_THROW(broker::Serve(stop2, cfg), std::runtime_error);
  // A socket path too long for the system.
  cfg.Dir = tmp.path() + "/" + std::string(120, 'd');
  try {
    broker::Serve(stop2, cfg);
    ADD_FAILURE() << "served";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("admin.sock"), std::string::npos) << e.what();
  }
}

TEST(Broker, AcceptSurvivesRunningOutOfDescriptors) {
  Gate gate;
  auto cfg = adminConfig({}, gate.run("ok"));
  Broker b(cfg);
  std::string path = b.sock("api");
  // Client processes keep their own descriptors; only the broker's side is
  // short of them. They are forked before any connection exists, so that
  // none holds a copy of another's.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<testing_support::ChildProcess> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(testing_support::ChildProcess::Fork([&] {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      auto a = Exchange(path, request({"api", "exec"}), true, 20s);
      ::_exit(a.data == "ok" ? 0 : 1);
    }));
  ::close(go[0]);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int used = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++used;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(used + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(::write(go[1], "gogogo", 5), 5);
  ::close(go[1]);
  gate.waitEntered(1);
  std::this_thread::sleep_for(500ms);
  ::setrlimit(RLIMIT_NOFILE, &old);
  gate.release();
  int ok = 0;
  for (auto& c : clients) ok += testing_support::ExitCode(c.wait()) == 0;
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(Exchange(path, request({"api", "exec"})).data, "ok");
}

TEST(Broker, StopWaitsForTheHookOfARequest) {
  std::atomic<bool> hookDone{false};
  auto cfg = adminConfig({}, [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return std::string("ran");
  });
  cfg.AfterRequest = [&](const std::vector<std::string>&) {
    std::this_thread::sleep_for(300ms);
    hookDone = true;
  };
  Broker b(cfg);
  EXPECT_EQ(Exchange(b.sock("api"), request({"api", "exec"})).data, "ran");
  b.Stop();
  EXPECT_TRUE(hookDone);
}

TEST(Broker, NoApplicationUserStillServesUntilStopped) {
  auto cfg = adminConfig({}, [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return std::string("ran");
  });
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>(); };
  Broker b(cfg);
  // Serving nothing, it waits to be told to stop.
  EXPECT_TRUE(testing_support::waitFor([&] { return b.done() || (b.thread() && testing_support::SleepsInPoll(b.thread())); }));
  EXPECT_FALSE(b.done()) << b.error();
  b.Stop();
  EXPECT_TRUE(b.done());
}

TEST(Broker, SocketDirectoryModeIgnoresTheMask) {
  auto run = [](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return std::string("ran");
  };
  mode_t old = ::umask(0077);
  {
    Broker b(adminConfig({}, run));
    // Both made by the broker: .../run/tavrion and .../run.
    for (std::string d : {b.dir(), b.dir().substr(0, b.dir().rfind('/'))}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
  }
  // An existing directory of ours with a narrower mode is opened up.
  testing_support::TempDir tmp;
  std::string dir = tmp.path() + "/sockets";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  broker::Stop stop;
  broker::Config cfg = adminConfig({}, run);
  cfg.Dir = dir;
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>(); };
  cfg.PeerUID = broker::PeerUIDFromSocket;
  stop.Request();
  broker::Serve(stop, cfg);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}
