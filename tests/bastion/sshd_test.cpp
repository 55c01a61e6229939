// The SSH front door against OpenSSH's own client, over loopback, with the
// second factor typed through SSH_ASKPASS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include "bastion/daemon.hpp"
#include "bastion/server.hpp"
#include "agent/tunnel_client.hpp"
#include "bastion/hub.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "core/proc/proc.hpp"
#include "agent_rig.hpp"
#include "fake_backend.hpp"
#include "child_process.hpp"
#include "libssh_client.hpp"
#include "support.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;

using bastion_test::eventually;
using bastion_test::readAll;

namespace {

std::string keygen(const testing_support::TempDir& d, const std::string& name) {
  proc::Spec s;
  s.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", d.file(name)};
  s.timeout = 30s;
  auto r = proc::Run(s);
  EXPECT_TRUE(r.ok()) << r.err;
  s.argv = {"/usr/bin/ssh-keygen", "-l", "-f", d.file(name + ".pub")};
  r = proc::Run(s);
  std::istringstream is(r.out);
  std::string bits, fp;
  is >> bits >> fp;
  return fp;
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.file("rec"));
    aliceFP = keygen(tmp, "alice");
    keygen(tmp, "stranger");
    backend.logins["alice-web1"] = {"alice", "web1"};
    backend.logins["alice-db1"] = {"alice", "db1"};
    backend.logins["bobby-web1"] = {"bobby", "web1"};
    backend.keys[aliceFP] = "alice";
    tmp.write("code", "123456\n");
    tmp.write("askpass", "#!/bin/sh\ncat " + tmp.file("code") + "\n");
    ::chmod(tmp.file("askpass").c_str(), 0700);
    // A public key without its private half: it can be offered, never used
    // to sign.
    std::filesystem::create_directories(tmp.file("probe"));
    std::filesystem::copy_file(tmp.file("alice.pub"), tmp.file("probe/alice.pub"));
    srv = new bastion::Server();
    srv->backend = &backend;
    srv->HostKey = bastion::NewEd25519PEM("test host key");
    srv->RecordDir = tmp.file("rec");
    srv->AuthFailed = [this](const std::string& a) {
      std::lock_guard l(mu);
      failed.push_back(a);
    };
    srv->Logf = [this](const std::string& line) {
      std::lock_guard l(mu);
      logged.push_back(line);
    };
  }

  void start() {
    listener = bastion::listenTCP("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    serving = std::thread([this] {
      if (servingThreadStart) servingThreadStart();
      srv->Serve(listener, stopFd);
    });
  }
  // What the accept loop's thread does first (a test puts it in a cgroup).
  std::function<void()> servingThreadStart;

  // The tunnel port with the hub, and a real agent of "web1" dialled in.
  void startTunnel() { ASSERT_TRUE(rig.start(*srv, backend, tmp.file("bastion"))); }

  void TearDown() override {
    spawned.clear();
    backend.open();
    stopTunnel();
    stopServing();
    // What the daemon logged explains a failure.
    if (HasFailure()) {
      std::lock_guard l(mu);
      for (const auto& line : logged) std::fprintf(stderr, "bastion log: %s\n", line.c_str());
    }
    EXPECT_EQ(srv->threads(), 0u);
    EXPECT_EQ(srv->conns.load(), 0);
    delete srv;
  }

  // The agent, then the tunnel's accept loop.
  void stopTunnel() { rig.stop(*srv); }

  // The accept loop's stop: it returns once every connection has ended.
  void stopServing() {
    if (!serving.joinable()) return;
    uint64_t one = 1;
    ssize_t n = ::write(stopFd, &one, sizeof one);
    (void)n;
    serving.join();
    ::close(listener);
    ::close(stopFd);
  }

  std::vector<std::string> sshArgs(const std::string& login, const std::vector<std::string>& extra,
                                   const std::string& key = "alice") {
    std::vector<std::string> a = {"/usr/bin/ssh",
                                  "-F",
                                  "/dev/null",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "ConnectTimeout=10",
                                  "-o",
                                  "GlobalKnownHostsFile=/dev/null",
                                  "-i",
                                  tmp.file(key),
                                  "-p",
                                  std::to_string(port)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(login + "@127.0.0.1");
    return a;
  }

  std::vector<std::string> sshEnv() {
    return {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + tmp.file("askpass"),
            "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"};
  }

  proc::Result ssh(const std::string& login, const std::vector<std::string>& extra, const std::string& key = "alice") {
    proc::Spec s;
    s.argv = sshArgs(login, extra, key);
    s.env = sshEnv();
    s.timeout = 30s;
    return proc::Run(s);
  }

  // A terminal session that types `input`, in a thread; its result in `r`.
  std::thread shell(const std::string& input, proc::Result& r, std::chrono::seconds limit = 30s) {
    return std::thread([this, input, &r, limit] {
      proc::Spec sp;
      sp.argv = sshArgs("alice-web1", {"-tt"});
      sp.env = sshEnv();
      sp.input = input;
      sp.timeout = limit;
      r = proc::Run(sp);
    });
  }

  // sftp with the commands of the file `batch`.
  std::vector<std::string> sftpArgs(const std::string& batch) {
    // A batch file would switch off the code prompt (batch mode).
    return {"/usr/bin/sftp", "-F", "/dev/null", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i", tmp.file("alice"), "-P",
            std::to_string(port), "-b", batch, "alice-web1@127.0.0.1"};
  }

  // A client in the background, for signals; its input is the file `in`,
  // its output `out` (-1: none).
  pid_t spawn(const std::string& login, const std::vector<std::string>& extra, const std::string& in = "/dev/null",
              int out = -1) {
    return background(sshArgs(login, extra), in, out);
  }
  pid_t background(std::vector<std::string> args, const std::string& in = "/dev/null", int out = -1) {
    auto env = sshEnv();
    // Built before the fork: the child of a process with threads makes no
    // allocation.
    std::vector<char*> argv, envp;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
    // A process group of its own (a client a test stops is never woken),
    // ended with the test if the test has not.
    spawned.push_back(testing_support::ChildProcess::Fork([&] {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(::open(in.c_str(), O_RDONLY), 0);
      ::dup2(out >= 0 ? out : null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
    }));
    return spawned.back().pid();
  }

  // One of the scripted clients of tests/bastion/clients, logged in as
  // alice to web1.
  proc::Result python(const std::string& script, std::vector<std::string> args, std::chrono::seconds limit = 180s) {
    proc::Spec s;
    s.argv = {"/usr/bin/python3", testing_support::SourceDir() + "/tests/bastion/clients/" + script};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.argv.insert(s.argv.end(), {"--port", std::to_string(port), "--login", "alice-web1", "--key", tmp.file("alice"),
                                 "--code", "123456", "--dir", tmp.path()});
    s.env = std::vector<std::string>{"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
    s.timeout = limit * testing_support::Slowdown;
    return proc::Run(s);
  }

  // What of the programs and Python modules is not installed (scripts/deps
  // installs them all); empty when all are.
  static std::string missing(const std::vector<std::string>& programs, const std::vector<std::string>& modules) {
    std::string out;
    for (const auto& p : programs)
      if (::access(p.c_str(), X_OK) != 0) out += " " + p;
    for (const auto& m : modules) {
      proc::Spec s;
      s.argv = {"/usr/bin/python3", "-c", "import " + m};
      s.timeout = 30s;
      if (proc::Run(s).exitCode != 0) out += " python3-" + m;
    }
    return out;
  }

  std::size_t failures() {
    std::lock_guard l(mu);
    return failed.size();
  }

  // A plain TCP connection to the door, whose reads give up after 10 s.
  int dial() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  }

  testing_support::TempDir tmp;
  bastion_test::FakeBackend backend;
  bastion::Server* srv = nullptr;
  std::string aliceFP;
  int listener = -1, stopFd = -1, port = 0;
  std::thread serving;
  std::mutex mu;
  std::vector<std::string> failed;
  std::vector<std::string> logged;
  bastion_test::AgentRig rig;
  std::vector<testing_support::ChildProcess> spawned;
};

// Two networks joined by a veth pair: a private one for this thread (the
// bastion's side, 10.213.0.1) and the agent's (10.213.0.2), held by a thread
// of its own so that `ip` can name it. This thread goes back to its first
// network at the end.
class SplitNetwork {
 public:
  SplitNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    std::promise<pid_t> made;
    holder_ = std::thread([&] {
      if (::unshare(CLONE_NEWNET) == 0) far_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      made.set_value(::gettid());
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return done_; });
    });
    tid_ = made.get_future().get();
    ok = far_ >= 0 && ip({"link", "set", "lo", "up"}) && ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}) &&
         ip({"link", "set", "vb", "netns", std::to_string(tid_)}) && ip({"addr", "add", "10.213.0.1/24", "dev", "va"}) &&
         ip({"link", "set", "va", "up"}) && far({"link", "set", "lo", "up"}) &&
         far({"addr", "add", "10.213.0.2/24", "dev", "vb"}) && far({"link", "set", "vb", "up"});
  }
  ~SplitNetwork() {
    if (holder_.joinable()) {
      {
        std::lock_guard l(mu_);
        done_ = true;
      }
      cv_.notify_all();
      holder_.join();
    }
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (far_ >= 0) ::close(far_);
  }
  // Puts the calling thread into the agent's network.
  void enterFar() const { ::setns(far_, CLONE_NEWNET); }
  // `ip` in this thread's network, or in the agent's.
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return run(std::move(args));
  }
  bool far(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(tid_) + "/ns/net", "/usr/sbin/ip"});
    return run(std::move(args));
  }

  bool ok = false;

 private:
  static bool run(std::vector<std::string> args) {
    proc::Spec s;
    s.argv = std::move(args);
    s.timeout = 10s;
    auto r = proc::Run(s);
    if (!r.ok()) ADD_FAILURE() << s.argv[0] << ": " << r.err;
    return r.ok();
  }
  int home_ = -1, far_ = -1;
  pid_t tid_ = 0;
  std::thread holder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// True once the file's size has stayed the same for `still`: what a flood
// backed up behind a client that takes none of it looks like.
bool stopsGrowing(const std::string& path, std::chrono::milliseconds still) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  auto since = std::chrono::steady_clock::now();
  return eventually(
      [&] {
        auto now = std::filesystem::file_size(path, ec);
        if (now != size) {
          size = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= still;
      },
      20s);
}

// A pids cgroup of the test's own in the version 1 hierarchy, below the
// one the launcher gives the program (the top of the hierarchy as its root
// shows it, removed with everything in it when the program ends): a thread
// moves itself in, and the threads it starts (and theirs) are counted and
// limited with it, while the test's other threads and the programs they
// start are not. Taken out again at the end, whatever is still inside.
class TaskLimit {
 public:
  TaskLimit() {
    static int made = 0;
    const std::string base = "/sys/fs/cgroup/pids";
    if (::access((base + "/tasks").c_str(), W_OK) != 0) return;
    dir_ = base + "/tavrion-test-" + testing_support::ProcessTag() + "-" + std::to_string(++made);
    ok = ::mkdir(dir_.c_str(), 0755) == 0;
  }
  ~TaskLimit() {
    if (!ok) return;
    std::istringstream tasks(readAll(dir_ + "/tasks"));
    for (std::string tid; std::getline(tasks, tid);) put("/sys/fs/cgroup/pids/tasks", tid);
    ::rmdir(dir_.c_str());
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  void enter() const { put(dir_ + "/tasks", std::to_string(::gettid())); }
  int current() const { return std::atoi(readAll(dir_ + "/pids.current").c_str()); }
  // At most `n` threads; 0: no limit.
  void limit(int n) const { put(dir_ + "/pids.max", n > 0 ? std::to_string(n) : "max"); }

  bool ok = false;

 private:
  static void put(const std::string& file, const std::string& value) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, value.data(), value.size());
    ::close(fd);
  }
  std::string dir_;
};

// Random sequences of what a client may do with session channels, from
// one seeded generator: channels opened, requested (refused or not, with or
// without waiting for the answer), written, read, half-closed, closed and
// freed in any order, across connections that end politely, abruptly or
// with channels open. Only a shell or a file transfer that the generator
// asks for reaches the agent, and at most `engines` of them wait at once
// across the drivers, so that the agent's own cap does not hold them.
class ChannelDriver {
 public:
  ChannelDriver(uint64_t seed, int port, std::string key, std::atomic<int>& engines)
      : rng_(seed), port_(port), key_(std::move(key)), engines_(engines) {}

  // Connections one after another until `until`; how many logged in.
  int run(std::chrono::steady_clock::time_point until) {
    int served = 0;
    while (std::chrono::steady_clock::now() < until) {
      bastion_test::LibsshClient c(port_, "alice-web1", key_, "123456", 10);
      if (!c.ok()) continue;
      ++served;
      // An answer not there within a fifth of a second is taken later.
      long secs = 0, usecs = 200000;
      ssh_options_set(c.session(), SSH_OPTIONS_TIMEOUT, &secs);
      ssh_options_set(c.session(), SSH_OPTIONS_TIMEOUT_USEC, &usecs);
      int steps = pick(1, 60);
      for (int i = 0; i < steps && ssh_is_connected(c.session()) && std::chrono::steady_clock::now() < until; ++i)
        step(c);
      end(c);
    }
    return served;
  }

 private:
  struct Chan {
    ssh_channel ch;
    bool engine = false;  // a shell or a transfer was asked for
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  void step(bastion_test::LibsshClient& c) {
    ssh_session s = c.session();
    // Not waiting for answers: a request then goes out while the one before
    // it on its channel waits for its answer (libssh sends it once that
    // came), an open is still pending when the channel is used.
    if (chance(10)) ssh_set_blocking(s, pick(0, 1));
    if (chans_.empty() || (chans_.size() < 4 && chance(25))) {
      ssh_channel ch = ssh_channel_new(s);
      if (!ch) return;
      int rc = ssh_channel_open_session(ch);
      if (rc == SSH_OK || rc == SSH_AGAIN) chans_.push_back({ch});
      else ssh_channel_free(ch);
      return;
    }
    std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(chans_.size()) - 1));
    ssh_channel ch = chans_[at].ch;
    static const std::string_view typed[] = {"echo x\n", "yes | head -c 300000\n", "exit 3\n", "\x04", "\x03"};
    switch (pick(0, 15)) {
      case 0:
        ssh_channel_request_exec(ch, "md5sum /dev/null");
        break;
      case 1:
        // Sent, and the channel closed before the refusal comes back.
        ssh_set_blocking(s, 0);
        ssh_channel_request_exec(ch, "sha1sum /dev/null");
        ssh_channel_close(ch);
        ssh_set_blocking(s, 1);
        break;
      case 2:
        ssh_channel_request_pty_size(ch, "xterm", pick(0, 600), pick(0, 600));
        break;
      case 3:
      case 4:
        if (takeEngine(chans_[at])) ssh_channel_request_shell(ch);
        break;
      case 5:
        if (takeEngine(chans_[at])) ssh_channel_request_subsystem(ch, chance(80) ? "sftp" : "other");
        break;
      case 6:
        ssh_channel_request_env(ch, "LANG", "C");
        break;
      case 7:
        ssh_channel_change_pty_size(ch, pick(0, 600), pick(0, 600));
        break;
      case 8:
        if (ssh_channel_is_open(ch)) {
          auto t = typed[pick(0, 4)];
          ssh_channel_write(ch, t.data(), static_cast<uint32_t>(t.size()));
        }
        break;
      case 9: {
        char buf[16384];
        while (ssh_channel_read_nonblocking(ch, buf, sizeof buf, chance(50)) > 0) {
        }
        break;
      }
      case 10:
        ssh_channel_send_eof(ch);
        break;
      case 11:
        ssh_channel_close(ch);
        break;
      case 12:
        drop(at);
        break;
      case 13:
        ssh_channel_request_send_signal(ch, "TERM");
        break;
      case 14:
        ssh_send_keepalive(s);
        break;
      case 15: {
        // Not a session: refused.
        ssh_channel f = ssh_channel_new(s);
        if (f) {
          ssh_channel_open_forward(f, "127.0.0.1", 9, "127.0.0.1", 5555);
          ssh_channel_free(f);
        }
        break;
      }
    }
  }

  // A shell or a transfer may be asked for while fewer than the cap wait.
  bool takeEngine(Chan& c) {
    if (c.engine) return true;  // asked again on the same channel: refused
    int n = engines_.load();
    while (n < 4)
      if (engines_.compare_exchange_weak(n, n + 1)) return c.engine = true;
    return false;
  }

  void drop(std::size_t at) {
    ssh_channel_free(chans_[at].ch);
    if (chans_[at].engine) engines_.fetch_sub(1);
    chans_.erase(chans_.begin() + static_cast<long>(at));
  }

  void end(bastion_test::LibsshClient& c) {
    switch (pick(0, 3)) {
      case 0:
        ssh_disconnect(c.session());
        break;
      case 1:
        // The connection cut: no disconnect, no close of anything.
        ::shutdown(ssh_get_fd(c.session()), SHUT_RDWR);
        break;
      case 2:
        while (!chans_.empty()) drop(0);
        break;
      default:
        break;  // channels left open; the session's free ends it all
    }
    for (auto& ch : chans_)
      if (ch.engine) engines_.fetch_sub(1);
    chans_.clear();  // freed with the session
  }

  std::mt19937_64 rng_;
  const int port_;
  const std::string key_;
  std::atomic<int>& engines_;
  std::vector<Chan> chans_;
};

std::string play(const std::string& cast, const std::string& home) {
  proc::Spec s;
  s.argv = {"/usr/bin/script", "-qec", "stty -onlcr; exec /usr/bin/asciinema cat " + cast, "/dev/null"};
  s.env = proc::Env({"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  s.timeout = 30s;
  return proc::Run(s).out;
}

}  // namespace

TEST_F(FrontDoor, KeyThenCodeOpensTheSession) {
  start();
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Tavrion bastion: this session is recorded."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cannot reach the server: the server's agent is not connected to the bastion."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(backend.seenCodes(), std::vector<std::string>{"123456"});
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(backend.seenStarts(), std::vector<std::string>{"alice web1 127.0.0.1 ssh"});
  EXPECT_EQ(backend.ended[0].reason, "tunnel_failed");
  EXPECT_EQ(backend.ended[0].bytes, 0);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("rec/" + backend.ended[0].id + ".cast")));
  EXPECT_EQ(failures(), 0u);
}

TEST_F(FrontDoor, AShellWithoutATerminalIsRefused) {
  start();
  auto r = ssh("alice-web1", {});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("A terminal is required: use ssh -t."), std::string::npos) << r.err;
  EXPECT_TRUE(backend.seenStarts().empty());
}

TEST_F(FrontDoor, AccessRefusedBeforeAnySession) {
  backend.authorizeAnswer = "server_offline";
  start();
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Access denied (server_offline)."), std::string::npos) << r.err;
  EXPECT_TRUE(backend.seenStarts().empty());
}

TEST_F(FrontDoor, ThreeWrongCodesDisconnectAndAreReportedOnce) {
  tmp.write("code", "000000\n");
  start();
  auto r = ssh("alice-web1", {"-tt", "-o", "NumberOfPasswordPrompts=5"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(backend.seenCodes().size(), 3u);
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(backend.seenStarts().empty());
}

TEST_F(FrontDoor, BadShapesNeverReachTheBroker) {
  tmp.write("code", "12345\n");  // five digits
  start();
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(backend.seenCodes().empty());
  int before = backend.seenResolves();
  r = ssh("abcd", {"-tt"});  // four characters
  EXPECT_EQ(r.exitCode, 255);
  r = ssh("-alice", {"-tt"});
  EXPECT_EQ(backend.seenResolves(), before);
}

TEST_F(FrontDoor, UnknownAndForeignKeysAreRefused) {
  start();
  auto r = ssh("alice-web1", {"-tt"}, "stranger");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
  EXPECT_EQ(failures(), 1u);
  // Alice's key with Bobby's login: not Bobby's key.
  r = ssh("bobby-web1", {"-tt"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(backend.seenCodes().empty());
  EXPECT_EQ(failures(), 2u);
}

TEST_F(FrontDoor, AKeyOfferedWithoutSignatureGetsNoPartialSuccess) {
  start();
  auto r = ssh("alice-web1", {"-tt", "-v"}, "probe/alice.pub");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("Server accepts key"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("partial success"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Verification code"), std::string::npos);
  EXPECT_TRUE(backend.seenCodes().empty());
  // The signed key does get it.
  r = ssh("alice-web1", {"-tt", "-v"});
  EXPECT_NE(r.err.find("partial success"), std::string::npos) << r.err;
}

TEST_F(FrontDoor, ForwardingIsRefused) {
  start();
  auto r = ssh("alice-web1", {"-W", "127.0.0.1:9"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("open failed: administratively prohibited"), std::string::npos) << r.err;
  r = ssh("alice-web1", {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "127.0.0.1:0:127.0.0.1:9"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("remote port forwarding failed"), std::string::npos) << r.err;
  // -L: the channel to the target is refused when something connects.
  int probe = bastion::listenTCP("127.0.0.1", 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int local = ntohs(a.sin_port);
  ::close(probe);
  tmp.write("fwd.log", "");
  auto args = sshArgs("alice-web1", {"-N", "-E", tmp.file("fwd.log"), "-L",
                                     "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:9"});
  pid_t pid = spawn("alice-web1", {"-N", "-E", tmp.file("fwd.log"), "-L",
                                   "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:9"});
  bool refused = eventually([&] {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(local));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char b;
      ssize_t n = ::read(c, &b, 1);
      (void)n;
    }
    ::close(c);
    return readAll(tmp.file("fwd.log")).find("administratively prohibited") != std::string::npos;
  });
  // Not SIGTERM: this ssh client waits in poll(2), and a SIGTERM caught
  // just before that call is only acted on at its next event.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(refused) << readAll(tmp.file("fwd.log"));
}

TEST_F(FrontDoor, TheSeventhSessionOfAnOperatorIsRefused) {
  backend.close();  // sessions wait in their access check
  start();
  std::vector<std::thread> clients;
  std::vector<proc::Result> results(6);
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = ssh(i % 2 ? "alice-web1" : "alice-db1", {"-tt"}); });
  ASSERT_TRUE(backend.waitAuthorizes(6));
  auto seventh = ssh("alice-web1", {"-tt"});
  EXPECT_EQ(seventh.exitCode, 255) << seventh.err;
  EXPECT_NE(seventh.err.find("open failed"), std::string::npos) << seventh.err;
  backend.authorizeAnswer = "server_offline";
  backend.open();
  for (auto& t : clients) t.join();
  for (auto& r : results) EXPECT_NE(r.err.find("Access denied (server_offline)."), std::string::npos) << r.err;
  // The places were given back.
  EXPECT_TRUE(eventually([&] { return srv->acquireSession("alice"); }));
  srv->releaseSession("alice");
}

// Clients that close a session channel the moment its request is granted
// and open the next at once, without waiting for the server's close (Go's
// x/crypto, node's ssh2): the closed channel's session is still ending
// when the next open comes (here held in its access check). With the
// operator's six places taken, five by channels still open and one by the
// closed channel, the open waits for the closed one's place and is served;
// the closed one's session never started. One more is refused at once:
// every place is held by an open channel, and nothing is on its way back.
TEST_F(FrontDoor, AnOpenWaitsForThePlaceOfAChannelItsClientClosed) {
  backend.close();
  srv->PlaceWait = 60s;  // far beyond the client's own time-out
  start();
  bastion_test::LibsshClient c(port, "alice-web1", tmp.file("alice"), "123456");
  ASSERT_TRUE(c.ok()) << ssh_get_error(c.session());
  for (int i = 0; i < 5; ++i) ASSERT_NE(c.open(), nullptr) << ssh_get_error(c.session());
  ssh_channel closed = c.open();
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(ssh_channel_request_subsystem(closed, "sftp"), SSH_OK);
  ASSERT_TRUE(backend.waitAuthorizes(1));
  ssh_channel_close(closed);
  // The access check goes on once the open waits for its place.
  std::thread check([&] {
    EXPECT_TRUE(eventually([&] { return srv->places.waiting() == 1; }));
    backend.open();
  });
  ssh_channel seventh = c.open();
  check.join();
  EXPECT_NE(seventh, nullptr) << ssh_get_error(c.session());
  EXPECT_EQ(c.open(), nullptr);
  EXPECT_NE(std::string(ssh_get_error(c.session())).find("error (1)"), std::string::npos)  // administratively prohibited
      << ssh_get_error(c.session());
  EXPECT_EQ(srv->openSessions("alice"), 6);
  EXPECT_TRUE(backend.seenStarts().empty());
}

// An open that waits for a place being given back waits no longer than its
// bound: six channels closed while their sessions are held in the access
// check, the seventh refused when the bound passes. Once the checks answer,
// the six places come back with no session started, and the next open is
// served.
TEST_F(FrontDoor, AnOpenWaitsForAPlaceNoLongerThanItsBound) {
  backend.close();
  srv->PlaceWait = 2s;
  start();
  bastion_test::LibsshClient c(port, "alice-web1", tmp.file("alice"), "123456");
  ASSERT_TRUE(c.ok()) << ssh_get_error(c.session());
  for (int i = 0; i < 6; ++i) {
    ssh_channel ch = c.open();
    ASSERT_NE(ch, nullptr) << "channel " << i << ": " << ssh_get_error(c.session());
    ASSERT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);
    ssh_channel_close(ch);
  }
  ASSERT_TRUE(backend.waitAuthorizes(6));
  std::atomic<bool> waited{false};
  std::thread watch([&] { waited = eventually([&] { return srv->places.waiting() == 1; }); });
  EXPECT_EQ(c.open(), nullptr);
  watch.join();
  EXPECT_TRUE(waited);
  backend.open();
  EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 0; })) << srv->openSessions("alice");
  EXPECT_TRUE(backend.seenStarts().empty());
  EXPECT_NE(c.open(), nullptr) << ssh_get_error(c.session());
}

// The same habit on the daemon as it runs, with the agent's tunnel and
// access checks that take as long as the broker's: fifty file sessions over
// one connection, each closed the moment the subsystem is granted. None is
// refused; each that started has ended, and every place and every session
// of the agent's has come back.
TEST_F(FrontDoor, FiftySessionsClosedTheMomentTheyAreGrantedAreAllServed) {
  backend.authorizeTakes = 300ms;
  start();
  startTunnel();
  bastion_test::LibsshClient c(port, "alice-web1", tmp.file("alice"), "123456");
  ASSERT_TRUE(c.ok()) << ssh_get_error(c.session());
  for (int i = 0; i < 50; ++i) {
    ssh_channel ch = c.open();
    ASSERT_NE(ch, nullptr) << "session " << i << ": " << ssh_get_error(c.session());
    ASSERT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK) << "session " << i;
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 0; })) << srv->openSessions("alice");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(backend.mu);
    return backend.ended.size() == backend.starts.size();
  }));
  EXPECT_TRUE(eventually([&] { return rig.agentTunnel->openSessions() == 0; }));
  ssh_channel ch = c.open();
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  const std::string typed = "echo after-$((40+2))\nexit 0\n";
  ssh_channel_write(ch, typed.data(), static_cast<uint32_t>(typed.size()));
  std::string got;
  EXPECT_TRUE(bastion_test::LibsshClient::readUntil(ch, "after-42", got)) << got;
}

// OpenSSH's ControlMaster: one connection carries session after session,
// each ending before the next. Every one is served, and the places come
// back while the connection stays open.
TEST_F(FrontDoor, OneMultiplexedConnectionServesSessionAfterSession) {
  start();
  startTunnel();
  const std::string ctl = tmp.file("ctl");
  pid_t master = spawn("alice-web1", {"-M", "-S", ctl, "-N"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ctl); })) << "no master";
  for (int i = 0; i < 8; ++i) {
    proc::Spec sp;
    sp.argv = sshArgs("alice-web1", {"-S", ctl, "-o", "ControlMaster=no", "-tt"});
    sp.env = sshEnv();
    sp.input = "echo mux-$((" + std::to_string(i) + "+100))\nexit 0\n";
    sp.timeout = 30s;
    auto r = proc::Run(sp);
    EXPECT_EQ(r.exitCode, 0) << "session " << i << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("mux-" + std::to_string(i + 100)), std::string::npos) << "session " << i << ": " << r.out;
  }
  EXPECT_EQ(backend.seenCodes().size(), 1u);
  // Every place is free again while the connection lives.
  EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 0; }));
  EXPECT_EQ(srv->conns.load(), 1);
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
}

// The client of one session of a multiplexed connection killed while the
// connection stays (a terminal tab closed, SIGHUP, SIGKILL): the session
// ends within a few seconds though its shell prints nothing, the shell on
// the server with it, and its place comes back.
TEST_F(FrontDoor, AKilledClientOfAMultiplexedConnectionEndsItsSession) {
  start();
  startTunnel();
  const std::string ctl = tmp.file("ctl");
  pid_t master = spawn("alice-web1", {"-M", "-S", ctl, "-N"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ctl); })) << "no master";
  // The clients' input, which never ends.
  const std::string input = tmp.file("input");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  int held = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  std::size_t ended = 0;
  for (int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t client = spawn("alice-web1", {"-S", ctl, "-o", "ControlMaster=no", "-tt"}, input);
    // The shell runs once its prompt is in the recording.
    ASSERT_TRUE(eventually([&] {
      return backend.seenStarts().size() == ended + 1 && rig.agentTunnel->openSessions() == 1 &&
             readAll(tmp.file("rec/" + backend.lastID() + ".cast")).find("\"o\"") != std::string::npos;
    }));
    ::kill(client, sig);
    ::waitpid(client, nullptr, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend.waitEnded(ended + 1));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, srv->pokeEvery() + 5s * testing_support::Slowdown);
    {
      std::lock_guard l(backend.mu);
      EXPECT_EQ(backend.ended[ended].reason, "client_gone");
    }
    ++ended;
    EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 0 && rig.agentTunnel->openSessions() == 0; }));
    EXPECT_EQ(srv->conns.load(), 1);
  }
  ::close(held);
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
}

// Sessions opened while the daemon's threads are at a task limit (what
// systemd's TasksMax or a pids cgroup sets), every limit from none to
// spare up to what a session needs: each new session either is served or
// refused with its message, never half-started, and the daemon and the
// session already open go on. The limit covers the daemon's accept loop
// and everything it starts.
TEST_F(FrontDoor, SessionsThatCannotHaveTheirThreadsAreRefusedAlone) {
  TaskLimit tasks;
  if (!tasks.ok) GTEST_SKIP() << "no pids cgroup of version 1 to make";
  servingThreadStart = [&] { tasks.enter(); };
  start();
  startTunnel();
  const std::string ctl = tmp.file("ctl");
  pid_t master = spawn("alice-web1", {"-M", "-S", ctl, "-N"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ctl); })) << "no master";
  const std::vector<std::string> mux = {"-S", ctl, "-o", "ControlMaster=no"};
  // The session that stays open throughout: it answers what is typed.
  const std::string input = tmp.file("input");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  int typing = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> extra = mux;
  extra.push_back("-tt");
  pid_t first = spawn("alice-web1", extra, input, out[1]);
  ::close(out[1]);
  std::string seen;
  auto answers = [&](const std::string& mark) {
    const std::string line = "echo " + mark + "-$((40+2))\n";
    (void)!::write(typing, line.data(), line.size());
    return eventually([&] {
      char buf[4096];
      pollfd p{out[0], POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      return seen.find(mark + "-42") != std::string::npos;
    });
  };
  ASSERT_TRUE(answers("first")) << seen;

  tmp.write("batch", "ls " + tmp.file("rec") + "\n");
  std::vector<std::string> sftp = sftpArgs(tmp.file("batch"));
  sftp.insert(sftp.begin() + 1, {"-o", "ControlPath=" + ctl, "-o", "ControlMaster=no"});
  int served = 0, refused = 0;
  for (bool files : {false, true})
    for (int spare = 0; spare <= 4; ++spare) {
      SCOPED_TRACE(std::string(files ? "file transfer" : "shell") + " with room for " + std::to_string(spare));
      tasks.limit(tasks.current() + spare);
      proc::Spec sp;
      sp.env = sshEnv();
      sp.timeout = 30s;
      if (files) {
        sp.argv = sftp;
      } else {
        sp.argv = sshArgs("alice-web1", extra);
        sp.input = "echo served-$((6*7))\nexit 0\n";
      }
      auto r = proc::Run(sp);
      tasks.limit(0);
      if (r.exitCode == 0) {
        ++served;
        if (!files) {
          EXPECT_NE(r.out.find("served-42"), std::string::npos) << r.out;
        }
      } else {
        ++refused;
      }
      // The daemon goes on, and so does the session that was open.
      ASSERT_TRUE(answers("still" + std::to_string(files) + std::to_string(spare))) << seen;
      EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 1; })) << srv->openSessions("alice");
    }
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
  // Every session that was opened was also reported ended, but the first.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(backend.mu);
    return backend.ended.size() + 1 == backend.starts.size();
  }));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(typing);
  ::close(out[0]);
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
}

// Many sessions, shells and file transfers, one after another over one
// multiplexed connection: what the daemon holds (descriptors, threads) is
// after the last what it was after the tenth. bench_bastion runs the same
// for a thousand sessions and prints the figures with the memory.
TEST_F(FrontDoor, SessionAfterSessionGivesEverythingBack) {
  auto count = [](const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  start();
  startTunnel();
  const std::string ctl = tmp.file("ctl");
  pid_t master = spawn("alice-web1", {"-M", "-S", ctl, "-N"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ctl); })) << "no master";
  tmp.write("batch", "ls " + tmp.file("rec") + "\n");
  std::vector<std::string> sftp = sftpArgs(tmp.file("batch"));
  sftp.insert(sftp.begin() + 1, {"-o", "ControlPath=" + ctl, "-o", "ControlMaster=no"});
  std::size_t fds = 0, threads = 0;
  auto settled = [&] {
    return eventually([&] {
      return srv->openSessions("alice") == 0 && rig.agentTunnel->openSessions() == 0 &&
             count("/proc/self/fd") == fds && count("/proc/self/task") == threads;
    });
  };
  constexpr int sessions = 40;
  for (int i = 1; i <= sessions; ++i) {
    proc::Spec sp;
    if (i % 3 == 0) {
      sp.argv = sftp;
    } else {
      sp.argv = sshArgs("alice-web1", {"-S", ctl, "-o", "ControlMaster=no", "-tt"});
      sp.input = "echo served-$((" + std::to_string(i) + "+1000))\nexit 0\n";
    }
    sp.env = sshEnv();
    sp.timeout = 30s;
    auto r = proc::Run(sp);
    ASSERT_EQ(r.exitCode, 0) << "session " << i << ": " << r.out << r.err;
    if (i % 3 != 0) {
      ASSERT_NE(r.out.find("served-" + std::to_string(i + 1000)), std::string::npos) << r.out;
    }
    if (i == 10) {
      ASSERT_TRUE(backend.waitEnded(10));
      ASSERT_TRUE(eventually([&] { return srv->openSessions("alice") == 0 && rig.agentTunnel->openSessions() == 0; }));
      // At rest once neither count has moved for half a second: the last
      // session's threads are gone.
      auto since = std::chrono::steady_clock::now();
      ASSERT_TRUE(eventually([&] {
        auto f = count("/proc/self/fd"), t = count("/proc/self/task");
        if (f != fds || t != threads) {
          fds = f;
          threads = t;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 500ms;
      }));
    }
  }
  ASSERT_TRUE(backend.waitEnded(sessions));
  EXPECT_TRUE(settled()) << count("/proc/self/fd") << " descriptors and " << count("/proc/self/task")
                         << " threads, after ten sessions " << fds << " and " << threads;
  EXPECT_EQ(backend.seenCodes().size(), 1u);
  EXPECT_EQ(srv->conns.load(), 1);
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
}

TEST_F(FrontDoor, TwentyConnectionsPerAddress) {
  srv->AuthTimeout = 5s;
  start();
  auto dial = [&](const char* from) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &me.sin_addr);
    EXPECT_EQ(::bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  };
  auto greeting = [](int c) {
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(dial("127.0.0.1"));
    EXPECT_EQ(greeting(held.back()).substr(0, 15), "SSH-2.0-Tavrion") << i;
  }
  int extra = dial("127.0.0.1");
  EXPECT_EQ(greeting(extra), "");  // closed without a greeting
  ::close(extra);
  int other = dial("127.0.0.2");
  EXPECT_EQ(greeting(other).substr(0, 15), "SSH-2.0-Tavrion");
  ::close(other);
  for (int c : held) ::close(c);
  EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0; }));
}

TEST_F(FrontDoor, AClientThatStopsAnsweringIsDropped) {
  // Requests every 200 ms, each answer waited for long enough for a loaded
  // machine's client.
  srv->KeepAliveEvery = 200ms;
  srv->KeepAliveWait = 3s;
  start();
  pid_t pid = spawn("alice-web1", {"-N"});
  ASSERT_TRUE(eventually([&] { return !backend.seenCodes().empty(); }));
  // Answering clients stay through several rounds.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(srv->conns.load(), 1);
  ::kill(pid, SIGSTOP);
  EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0; }));
  ::kill(pid, SIGCONT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
}

TEST_F(FrontDoor, AConnectionWithoutSessionIsClosed) {
  srv->NoSessionGrace = 500ms;
  start();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ssh("alice-web1", {"-N"});
  EXPECT_EQ(r.exitCode, 255) << r.err;
  // Far short of the minute the grace is in use, though the login waits
  // for cores on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(backend.seenCodes().size(), 1u);
}

TEST_F(FrontDoor, AShellThroughTheAgentsTunnel) {
  start();
  startTunnel();
  proc::Spec sp;
  sp.argv = sshArgs("alice-web1", {"-tt"});
  sp.env = sshEnv();
  sp.env->push_back("TERM=xterm-256color");
  sp.input = "echo hi-$((40+2))\nexit 3\n";
  sp.timeout = 30s;
  auto r = proc::Run(sp);
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Connected to web1 as alice. Session recorded.\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hi-42"), std::string::npos) << r.out;
  ASSERT_TRUE(backend.waitEnded(1));
  auto e = backend.ended[0];
  EXPECT_EQ(e.reason, "exited");
  EXPECT_GT(e.bytes, 0);
  std::string cast = tmp.file("rec/" + e.id + ".cast");
  EXPECT_NE(readAll(cast).find("\"TERM\":\"xterm-256color\""), std::string::npos);
  EXPECT_NE(play(cast, tmp.path()).find("hi-42"), std::string::npos);
  // The bastion's own text is not in the recording.
  EXPECT_EQ(readAll(cast).find("Session recorded"), std::string::npos);
}

TEST_F(FrontDoor, IdleAndWithdrawnSessionsEnd) {
  srv->ReauthEvery = 100ms;
  srv->IdleTimeout = 400ms;
  start();
  startTunnel();
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_NE(r.err.find("Session ended: idle for too long."), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(backend.ended[0].reason, "idle_timeout");

  srv->IdleTimeout = 60s;
  int base;
  {
    std::lock_guard l(backend.mu);
    base = backend.authorizes;
  }
  std::thread later([&, base] {
    ASSERT_TRUE(backend.waitAuthorizes(base + 3));
    std::lock_guard l(backend.mu);
    backend.authorizeAnswer = "operator_disabled";
  });
  proc::Spec sp;
  sp.argv = sshArgs("alice-web1", {"-tt"});
  sp.env = sshEnv();
  sp.input = "sleep 20\n";
  sp.timeout = 30s;
  r = proc::Run(sp);
  later.join();
  EXPECT_NE(r.err.find("Session ended: access withdrawn (operator_disabled)."), std::string::npos) << r.err;
  ASSERT_TRUE(backend.waitEnded(2));
  EXPECT_EQ(backend.ended[1].reason, "access_withdrawn:operator_disabled");
}

// A client that stops reading while its shell floods output: stopped
// (SIGSTOP, a suspended laptop), or alive and answering but taking no
// output (a paused pager, `ssh ... | sleep 200`; here its standard output
// is a pipe nobody reads). The stopped one still loses the session at its
// tick; the live one keeps it past the ended session's output wait, takes
// its output again when it reads, and loses it at the tick of a
// withdrawal. Each end is reported.
TEST_F(FrontDoor, AStoppedReaderCannotHoldItsSession) {
  struct Case {
    const char* name;
    bool sigstop;        // else the unread pipe
    std::string answer;  // what the re-checks answer once the client stopped
    bastion::Millis idle;
    std::string reason;
  };
  srv->ReauthEvery = 300ms;
  srv->OutputWait = 1500ms;
  // The live client's pause outlasts the agent's bound on a silent path:
  // the agent's output waits for it all the same.
  rig.agentSilentPath = 1s;
  start();
  startTunnel();
  tmp.write("flood", "yes 0123456789abcdefghijklmnopqrstuvwxyz\n");
  std::size_t ended = 0;
  for (const Case& c : std::vector<Case>{
           {"stopped, access withdrawn", true, "operator_disabled", 60s, "access_withdrawn:operator_disabled"},
           {"stopped, idle", true, "", 1500ms, "idle_timeout"},
           {"not reading, kept, then withdrawn", false, "operator_disabled", 60s, "access_withdrawn:operator_disabled"},
       }) {
    SCOPED_TRACE(c.name);
    srv->IdleTimeout = c.idle;
    {
      std::lock_guard l(backend.mu);
      backend.authorizeAnswer = "";
    }
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t client = spawn("alice-web1", {"-tt"}, tmp.file("flood"), c.sigstop ? -1 : out[1]);
    ::close(out[1]);
    // Flooding: the session's recording grows.
    std::string cast;
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      cast = tmp.file("rec/" + backend.lastID() + ".cast");
      return backend.seenStarts().size() == ended + 1 && std::filesystem::file_size(cast, ec) > (1 << 20);
    })) << "no flood";
    if (c.sigstop) ::kill(client, SIGSTOP);
    // The output backs up to the bastion's queue and stays there: the
    // recording stops growing. For the live client this outlasts the output
    // wait, which ends only a session that is over.
    ASSERT_TRUE(stopsGrowing(cast, c.sigstop ? 500ms : 2 * srv->OutputWait)) << "the output never backed up";
    std::thread reader;
    if (!c.sigstop) {
      {
        std::lock_guard l(backend.mu);
        EXPECT_EQ(backend.ended.size(), ended) << "a live client lost its session";
      }
      // It reads again: the session goes on.
      const auto size = std::filesystem::file_size(cast);
      reader = std::thread([fd = out[0]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      });
      EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(cast) > size + (1 << 20); }));
    }
    auto stopped = std::chrono::steady_clock::now();
    {
      std::lock_guard l(backend.mu);
      backend.authorizeAnswer = c.answer;
    }
    bool reported = eventually([&] { std::lock_guard l(backend.mu); return backend.ended.size() > ended; }, 5s);
    EXPECT_TRUE(reported);
    if (reported) {
      EXPECT_LT(std::chrono::steady_clock::now() - stopped,
                (c.idle < 60s ? c.idle : 0ms) + 2s * testing_support::Slowdown);
      std::lock_guard l(backend.mu);
      EXPECT_EQ(backend.ended[ended].reason, c.reason);
      ++ended;
    }
    // The session's place is back while the stopped client's connection
    // lives (the live one leaves once its session is closed).
    EXPECT_TRUE(eventually([&] { return srv->openSessions("alice") == 0; }));
    if (c.sigstop) {
      EXPECT_EQ(srv->conns.load(), 1);
    }
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    if (reader.joinable()) reader.join();
    ::close(out[0]);
    ASSERT_TRUE(backend.waitEnded(ended + (reported ? 0 : 1)));
    if (!reported) ++ended;
    EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0; }));
  }
}

// The agent's network cut without a FIN (its route dropped): the bastion
// notices the silent tunnel, ends the session with "tunnel_closed" and
// tells the client, whose ssh ends with status 1.
TEST_F(FrontDoor, ASilentlyCutTunnelEndsTheSession) {
  SplitNetwork net;
  if (!net.ok) GTEST_SKIP() << "no private network";
  rig.listenAddr = "10.213.0.1";
  rig.agentThreadStart = [&net] { net.enterFar(); };
  start();
  startTunnel();
  srv->hub->times.silentPath = 3s;  // for the session connections to come
  proc::Result r;
  std::thread client = shell("echo RE$((6*7))ADY\nsleep 60\n", r, 50s);
  ASSERT_TRUE(eventually([&] {
    return !backend.seenStarts().empty() &&
           readAll(tmp.file("rec/" + backend.lastID() + ".cast")).find("RE42ADY") != std::string::npos;
  }));
  auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.far({"route", "del", "10.213.0.0/24", "dev", "vb"}));
  bool ended = backend.waitEnded(1);
  EXPECT_TRUE(ended);
  if (ended) {
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 15s);
    EXPECT_EQ(backend.ended[0].reason, "tunnel_closed");
  }
  client.join();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
}

TEST_F(FrontDoor, FilesThroughTheAgentsTunnel) {
  start();
  startTunnel();
  std::filesystem::create_directories(tmp.file("far"));
  tmp.write("up.txt", "uploaded bytes\n");
  tmp.write("far/down.txt", "downloaded bytes\n");
  tmp.write("batch", "put " + tmp.file("up.txt") + " " + tmp.file("far/up.txt") + "\n" + "get " +
                         tmp.file("far/down.txt") + " " + tmp.file("down.txt") + "\n" + "ls " + tmp.file("far") +
                         "\n");
  proc::Spec sp;
  sp.argv = sftpArgs(tmp.file("batch"));
  sp.env = sshEnv();
  sp.timeout = 30s;
  auto r = proc::Run(sp);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readAll(tmp.file("far/up.txt")), "uploaded bytes\n");
  EXPECT_EQ(readAll(tmp.file("down.txt")), "downloaded bytes\n");
  ASSERT_TRUE(backend.waitEnded(1));
  auto e = backend.ended[0];
  EXPECT_EQ(e.reason, "closed");
  EXPECT_EQ(backend.seenStarts(), std::vector<std::string>{"alice web1 127.0.0.1 sftp"});
  std::string shown = play(tmp.file("rec/" + e.id + ".cast"), tmp.path());
  EXPECT_EQ(shown.rfind("sftp session alice@web1 from 127.0.0.1\r\n", 0), 0u) << shown;
  EXPECT_NE(shown.find("write " + tmp.file("far/up.txt") + "\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("read " + tmp.file("far/down.txt") + "\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("list " + tmp.file("far") + "/\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("closed (closed): "), std::string::npos) << shown;
}

TEST_F(FrontDoor, GarbageAndSilentClientsAreClosed) {
  srv->AuthTimeout = 1s;
  start();
  auto drained = [](int c) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
    }
    return n == 0;  // the bastion closed it (not our read time-out)
  };
  // What each client sends before it falls silent; every one is closed
  // (a wrong packet at once, silence at the handshake's deadline).
  const std::string version = "SSH-2.0-OpenSSH_9.2\r\n";
  struct Case {
    const char* what;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"an HTTP request", "GET / HTTP/1.0\r\n\r\n" + std::string(3000, '\x01')},
      {"nothing", ""},
      {"a version, then silence", version},
      {"a version line without its end", std::string(300, 'A')},
      {"a version, then bytes that are no packet", version + std::string(3000, '\x01')},
      {"a version, then a packet of 4 GiB", version + std::string("\xff\xff\xff\xff\x05", 5) + std::string(64, 'z')},
      {"a version, then a packet too short to hold its padding",
       version + std::string("\x00\x00\x00\x01\x00", 5)},
  };
  std::vector<int> clients;
  for (const auto& c : cases) {
    clients.push_back(dial());
    ssize_t w = ::write(clients.back(), c.sent.data(), c.sent.size());
    (void)w;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(drained(clients[i])) << cases[i].what;
    ::close(clients[i]);
  }
  EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0; }));
  // And the door still opens.
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_NE(r.err.find("Cannot reach the server"), std::string::npos) << r.err;
}

// A connection for which no SSH session can be made (libssh's allocation
// failed) is closed at once, and its socket does not stay open.
TEST_F(FrontDoor, AConnectionWithoutItsSessionIsClosed) {
  std::atomic<int> failing{3};
  srv->NewSession = [&]() -> ssh_session { return failing.fetch_sub(1) > 0 ? nullptr : ssh_new(); };
  start();
  auto descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = descriptors();
  for (int i = 0; i < 3; ++i) {
    int c = dial();
    char b[64];
    EXPECT_EQ(::read(c, b, sizeof b), 0) << i << ": not closed by the bastion";
    ::close(c);
  }
  EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0; }));
  EXPECT_EQ(descriptors(), before);
  // The next connection gets its session.
  auto r = ssh("alice-web1", {"-tt"});
  EXPECT_NE(r.err.find("Cannot reach the server"), std::string::npos) << r.err;
}

// libssh closes a connection's socket itself as soon as its client leaves,
// while the connection may still wait for its engines. The number is then
// free, and may be handed to anything: a stop in that time shuts down only
// what is still the connection's own.
TEST_F(FrontDoor, AStopShutsDownNothingButItsConnections) {
  backend.close();  // the session waits in its access check
  start();
  pid_t client = spawn("alice-web1", {"-tt"});
  ASSERT_TRUE(backend.waitAuthorizes(1));
  // The bastion's end of the client's connection: the descriptor whose own
  // port is the door's and that has a peer.
  auto accepted = [&] {
    std::vector<int> found;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      sockaddr_in a{}, b{};
      socklen_t la = sizeof a, lb = sizeof b;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) == 0)
        found.push_back(fd);
    }
    return found;
  };
  auto before = accepted();
  ASSERT_FALSE(before.empty());
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return accepted().empty(); })) << "the connection's socket stayed open";
  // Something else of the process takes the numbers.
  std::vector<std::array<int, 2>> others;
  for (int i = 0; i < 16; ++i) {
    std::array<int, 2> sp{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp.data()), 0);
    others.push_back(sp);
  }
  std::thread stopper([&] { stopServing(); });
  EXPECT_TRUE(eventually([&] { return srv->stopping(); }));
  for (auto& sp : others) {
    char c = 'x';
    EXPECT_EQ(::send(sp[0], &c, 1, MSG_NOSIGNAL), 1) << "descriptor " << sp[0] << " was shut down";
    EXPECT_EQ(::recv(sp[1], &c, 1, MSG_DONTWAIT), 1) << "descriptor " << sp[1];
    EXPECT_EQ(::send(sp[1], &c, 1, MSG_NOSIGNAL), 1) << "descriptor " << sp[1] << " was shut down";
    EXPECT_EQ(::recv(sp[0], &c, 1, MSG_DONTWAIT), 1) << "descriptor " << sp[0];
  }
  backend.open();
  stopper.join();
  for (auto& sp : others) {
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

TEST_F(FrontDoor, StopEndsBusyConnectionsAndWaitsForThem) {
  auto tasks = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::size_t before = tasks();
  start();
  startTunnel();
  // A shell busy with a command, a file transfer waiting for its next
  // command, and a client still in its handshake.
  proc::Result r;
  std::thread client = shell("sleep 25\n", r);
  // The shell runs once its first output is in the recording.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(tmp.file("rec"))) {
      std::string cast = readAll(e.path());
      if (std::count(cast.begin(), cast.end(), '\n') >= 2) return true;
    }
    return false;
  }));
  const std::string batch = tmp.file("batch");
  ASSERT_EQ(::mkfifo(batch.c_str(), 0600), 0);
  int commands = ::open(batch.c_str(), O_RDWR | O_CLOEXEC);
  std::string first = "ls " + tmp.file("rec") + "\n";
  ASSERT_EQ(::write(commands, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  pid_t files = background(sftpArgs(batch));
  ASSERT_TRUE(eventually([&] {
    return backend.seenStarts().size() == 2 &&
           readAll(tmp.file("rec/" + backend.lastID() + ".cast")).find("list ") != std::string::npos;
  }));
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(eventually([&] { return srv->conns.load() == 3; }));
  EXPECT_GT(tasks(), before + 3);

  auto t0 = std::chrono::steady_clock::now();
  stopServing();
  // Neither the session's 25 s nor the handshake's 30 s were waited out,
  // and the sessions had ended, reported as the daemon's doing with what
  // they carried, before the stop returned.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(srv->threads(), 0u);
  EXPECT_EQ(srv->conns.load(), 0);
  {
    std::lock_guard l(backend.mu);
    ASSERT_EQ(backend.ended.size(), 2u);
    for (const auto& e : backend.ended) {
      EXPECT_EQ(e.reason, "daemon_restarted") << e.id;
      EXPECT_GT(e.bytes, 0) << e.id;
    }
  }
  client.join();
  ::kill(files, SIGKILL);
  ::waitpid(files, nullptr, 0);
  ::close(commands);
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  timeval tv{5, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t got;
  while ((got = ::read(silent, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(got, 0);  // closed by the bastion
  ::close(silent);
  // With the tunnel and the agent gone too, no thread of any is left.
  stopTunnel();
  EXPECT_TRUE(eventually([&] { return tasks() == before; })) << tasks() << " threads, " << before << " before";
}

TEST_F(FrontDoor, TerminalSizeFollowsTheClientsWindowUnderTmux) {
  start();
  startTunnel();
  const std::string sock = tmp.file("tmux.sock");
  tmp.write("tmux.conf", "set -g status off\n");
  auto tmux = [&](std::vector<std::string> args) {
    proc::Spec s;
    s.argv = {"/usr/bin/tmux", "-S", sock, "-f", tmp.file("tmux.conf")};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = sshEnv();
    s.env->push_back("TERM=xterm");
    s.timeout = 30s;
    return proc::Run(s);
  };
  struct server {
    decltype(tmux)& t;
    ~server() { t({"kill-server"}); }
  } stopAtEnd{tmux};
  std::string line;
  for (const auto& a : sshArgs("alice-web1", {"-tt"})) line += "'" + a + "' ";
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "road", "-x", "100", "-y", "30", line}).ok());
  // What the server's shell says its terminal is, typed into the pane; asked
  // again while the answer is the old size, since the new size travels
  // beside the typed keys, not in order with them.
  int asked = 0;
  auto sizeIs = [&](const std::string& target, const std::string& want) {
    std::string shown;
    bool seen = eventually([&] {
      std::string mark = "size" + std::to_string(++asked) + "-";
      tmux({"send-keys", "-t", target, "echo " + mark + "$(stty size | tr ' ' x)", "Enter"});
      return eventually([&] {
        shown = tmux({"capture-pane", "-p", "-J", "-t", target}).out;
        return shown.find(mark + want + "\n") != std::string::npos;
      }, 500ms);
    });
    EXPECT_TRUE(seen) << "wanted " << want << " in:\n" << shown;
  };
  ASSERT_TRUE(eventually([&] {
    return tmux({"capture-pane", "-p", "-t", "road"}).out.find("Connected to web1 as alice.") != std::string::npos;
  }));
  sizeIs("road", "30x100");
  ASSERT_TRUE(tmux({"resize-window", "-t", "road", "-x", "120", "-y", "40"}).ok());
  sizeIs("road", "40x120");
  // A second pane beside it, then the first made 70 columns wide.
  ASSERT_TRUE(tmux({"split-window", "-h", "-t", "road:0.0", "sleep 60"}).ok());
  ASSERT_TRUE(tmux({"resize-pane", "-t", "road:0.0", "-x", "70"}).ok());
  sizeIs("road:0.0", "40x70");
  tmux({"send-keys", "-t", "road:0.0", "exit", "Enter"});
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(backend.ended[0].reason, "exited");
}


// Clients that begin with commands the bastion refuses, each on a channel
// of its own that they close again (rclone's checksum probes at every
// connection of its pool, asyncssh's conn.run(), paramiko's exec_command()),
// several at once beside an SFTP session, over many connections: every
// probe is refused as an exec, never as a channel (a connection holds four
// channels at most, so that what the one before still holds while it ends
// leaves room within the operator's six), and the daemon serves on with
// every place given back.
TEST_F(FrontDoor, RefusedProbesOverManyConnectionsLeaveTheDaemonServing) {
  if (auto m = missing({"/usr/bin/rclone"}, {"asyncssh", "paramiko"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  start();
  startTunnel();
  std::filesystem::create_directories(tmp.file("src"));
  for (int i = 0; i < 60; ++i) tmp.write("src/f" + std::to_string(i), std::string(static_cast<std::size_t>(1000 + i), 'x'));
  proc::Spec obscure;
  obscure.argv = {"/usr/bin/rclone", "obscure", "123456"};
  obscure.timeout = 30s;
  std::string pass = proc::Run(obscure).out;
  pass = pass.substr(0, pass.find('\n'));
  auto rclone = [&](int round) {
    proc::Spec s;
    // Four transfers and four checkers: a pool of connections, each of
    // which probes first.
    s.argv = {"/usr/bin/rclone", "copy", tmp.file("src"), ":sftp:" + tmp.file("dst" + std::to_string(round)),
              "--sftp-host=127.0.0.1", "--sftp-port=" + std::to_string(port), "--sftp-user=alice-web1",
              "--sftp-key-file=" + tmp.file("alice"), "--sftp-pass=" + pass, "--transfers=4", "--checkers=4",
              "--low-level-retries=1", "--retries=1"};
    s.env = std::vector<std::string>{"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"};
    s.timeout = 180s * testing_support::Slowdown;
    return proc::Run(s);
  };
  struct Case {
    const char* name;
    std::function<proc::Result()> run;
  };
  int round = 0;
  for (const Case& c : std::vector<Case>{
           {"rclone copy", [&] { return rclone(round); }},
           {"asyncssh conn.run", [&] { return python("asyncssh_client.py", {"probes", "--connections", "8", "--channels", "3", "--runs", "5"}); }},
           {"paramiko exec_command", [&] { return python("paramiko_client.py", {"probes", "--connections", "8", "--channels", "3", "--runs", "5"}); }},
           {"rclone copy again", [&] { return rclone(round); }},
       }) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    if (std::string(c.name).rfind("rclone", 0) == 0) {
      for (int i = 0; i < 60; ++i) {
        const std::string f = "/f" + std::to_string(i);
        ASSERT_EQ(readAll(tmp.file("dst" + std::to_string(round) + f)), readAll(tmp.file("src" + f))) << f;
      }
      ++round;
    } else {
      EXPECT_NE(r.out.find("ok probes 120 refused"), std::string::npos) << r.out << r.err;
    }
    EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0 && srv->openSessions("alice") == 0; }))
        << srv->conns.load() << " connections, " << srv->openSessions("alice") << " sessions";
    // Every file session that started has ended.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(backend.mu);
      return backend.ended.size() == backend.starts.size();
    }));
  }
  // And the daemon still serves a terminal.
  proc::Spec sp;
  sp.argv = sshArgs("alice-web1", {"-tt"});
  sp.env = sshEnv();
  sp.input = "echo still-$((40+2))\nexit 0\n";
  sp.timeout = 30s;
  auto r = proc::Run(sp);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("still-42"), std::string::npos) << r.out;
}

// Global requests that want an answer are refused, OpenSSH's keep-alive
// among them, and the connection goes on.
TEST_F(FrontDoor, GlobalRequestsAreRefused) {
  if (auto m = missing({}, {"paramiko"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  start();
  auto r = python("paramiko_client.py", {"globals"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok globals"), std::string::npos) << r.out;
}

// libssh's own client makes the requests no other client makes in this
// order: an exec refused, then on the same channel a terminal and a shell,
// which run as any other.
TEST_F(FrontDoor, ARefusedExecLeavesItsChannelForATerminal) {
  start();
  startTunnel();
  bastion_test::LibsshClient c(port, "alice-web1", tmp.file("alice"), "123456");
  ASSERT_TRUE(c.ok()) << ssh_get_error(c.session());
  ssh_channel ch = c.open();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ssh_channel_request_exec(ch, "md5sum /dev/null"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_env(ch, "LANG", "C"), SSH_ERROR);
  ASSERT_TRUE(ssh_channel_is_open(ch));
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
  EXPECT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_ERROR);  // not after a terminal request
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  const std::string typed = "echo one-$((40+2))\nexit 4\n";
  ssh_channel_write(ch, typed.data(), static_cast<uint32_t>(typed.size()));
  std::string got;
  EXPECT_TRUE(bastion_test::LibsshClient::readUntil(ch, "one-42", got)) << got;
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 4);
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(backend.ended[0].reason, "exited");
  EXPECT_EQ(backend.seenStarts().size(), 1u);
}

// The random driver above, three at once, for a few seconds (more with
// TAVRION_CHANNEL_SECONDS), seeded by TAVRION_CHANNEL_SEED or at random and
// saying which: the daemon survives every sequence (the sanitizers' build
// runs it too, where a use of freed memory ends the test), then serves a
// terminal as before, every session that started has ended, and every
// place and connection is given back.
TEST_F(FrontDoor, RandomChannelSequencesLeaveTheDaemonServing) {
  auto fromEnv = [](const char* name, uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
  };
  const uint64_t seed = fromEnv("TAVRION_CHANNEL_SEED", std::random_device{}());
  const auto seconds = std::chrono::seconds(fromEnv("TAVRION_CHANNEL_SECONDS", 6));
  std::fprintf(stderr, "channel sequences: seed %llu, %lld s (TAVRION_CHANNEL_SEED, TAVRION_CHANNEL_SECONDS)\n",
               static_cast<unsigned long long>(seed), static_cast<long long>(seconds.count()));
  RecordProperty("seed", std::to_string(seed));
  srv->OutputWait = 500ms;
  srv->ReauthEvery = 300ms;
  start();
  startTunnel();
  std::atomic<int> engines{0};
  const auto until = std::chrono::steady_clock::now() + seconds;
  std::vector<int> served(3);
  std::vector<std::thread> drivers;
  for (std::size_t i = 0; i < served.size(); ++i)
    drivers.emplace_back([&, i] { served[i] = ChannelDriver(seed + i, port, tmp.file("alice"), engines).run(until); });
  for (auto& d : drivers) d.join();
  for (std::size_t i = 0; i < served.size(); ++i) EXPECT_GT(served[i], 0) << "driver " << i << " never logged in";
  EXPECT_TRUE(eventually([&] { return srv->conns.load() == 0 && srv->openSessions("alice") == 0; }, 30s))
      << srv->conns.load() << " connections, " << srv->openSessions("alice") << " sessions; seed " << seed;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(backend.mu);
    return backend.ended.size() == backend.starts.size();
  }, 30s)) << "seed " << seed;
  EXPECT_TRUE(eventually([&] { return rig.agentTunnel->openSessions() == 0; }, 30s)) << "seed " << seed;
  bastion_test::LibsshClient c(port, "alice-web1", tmp.file("alice"), "123456");
  ASSERT_TRUE(c.ok()) << "seed " << seed;
  ssh_channel ch = c.open();
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  const std::string typed = "echo after-$((40+2))\nexit 0\n";
  ssh_channel_write(ch, typed.data(), static_cast<uint32_t>(typed.size()));
  std::string got;
  EXPECT_TRUE(bastion_test::LibsshClient::readUntil(ch, "after-42", got)) << got << "\nseed " << seed;
}
