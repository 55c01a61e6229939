// The bastion's costs, each against what they are measured by:
//
// - shell throughput (a `cat` of a large file) and keystroke round trips
//   (one byte echoed by the remote terminal) through OpenSSH's client,
//   `bastion serve` (the daemon's own process, asking the real broker every
//   question, on a migrated database of its own) and `tavrion-agent run`
//   (the agent's own process, as in use, its tunnel's port and pinned
//   certificate from the report answers of a stand-in panel), whose shell
//   starts as it does in use (systemd-run: a stand-in here that runs the
//   command as the user it names) to a login bash; against the same client
//   to a plain OpenSSH sshd (UseDNS no; its own configuration, host key and
//   free port, in a private mount namespace; never the host's sshd nor port
//   22) logging in to the same user's login bash. Both roads go over a
//   multiplexed connection (ControlMaster) that logged in once. Throughput
//   is timed between two markers that the shell prints around the `cat`,
//   inside the session's own output: neither the login nor the session's
//   start and end count. The roads take turns over several rounds, each
//   going first in every other round, so that both meet the same load on a
//   shared machine: each round is printed, and the medians.
// - the soak: a thousand sessions, shells and file transfers, one after
//   another over one multiplexed connection; the daemon's descriptors,
//   threads and resident memory after the first ten and at the end.
// - memory per idle SSH connection and per open tunnel with the caps' 200
//   connections and 1,000 tunnels held at once, the refusals of the caps,
//   and a session served while they hold. This daemon runs in a process of
//   its own with a backend answering from memory: 200 logins through the
//   real broker would need 200 steps of the second factor, which the panel
//   takes once each.
//
// Needs root (the mount namespace) and the private database:
//   eval "$(scripts/db start)"
// Usage: bench_bastion [MiB of the cat, 32] [keystrokes, 500] [soak sessions, 1000] [rounds, 5]
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "../support/fresh_db.hpp"
#include "agent/config.hpp"
#include "bastion/daemon.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "core/proc/proc.hpp"
#include "core/secret/secret.hpp"
#include "core/text/json.hpp"
#include "core/totp/totp.hpp"
#include "fake_backend.hpp"
#include "fake_panel.hpp"
#include "systemd_run.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/wire.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int maxConns = 200, maxTunnels = 1000;
constexpr uid_t serverUid = 64050;  // the managed server's `tavrion` user
// The agent's server token, the same for both daemons.
const std::string agentToken(64, 'b');

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_bastion: %s\n", what.c_str());
  std::exit(1);
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int freePort() {
  int s = bastion::listenTCP("127.0.0.1", 0);
  int p = portOf(s);
  ::close(s);
  return p;
}

// A TCP connection to 127.0.0.1:port from `from`; -1 on failure.
int dialFrom(const std::string& from, int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// What a daemon's process holds.
struct Held {
  std::size_t fds = 0, threads = 0;
  long rss = 0;
};
Held heldBy(pid_t pid) {
  std::string p = "/proc/" + std::to_string(pid);
  return {entries(p + "/fd"), entries(p + "/task"), rssKiB(pid)};
}

proc::Result run(std::vector<std::string> argv, const std::string& input = "",
                 std::optional<std::vector<std::string>> env = std::nullopt) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.input = input;
  s.env = std::move(env);
  s.timeout = 120s;
  return proc::Run(s);
}

// ---- the host as the roads see it ----

// This process and its children get a mount namespace of their own: /etc
// an overlay that holds the daemons' users, the install root's folders (on
// a panel host) empty. Done before any thread starts.
void privateHost(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die(std::string("a private mount namespace: ") + std::strerror(errno) + " (run as root)");
  for (const char* root : {"/quillbar", "/tavrion"}) {
    struct stat st {};
    if (::stat(root, &st) == 0 && S_ISDIR(st.st_mode)) ::mount("tmpfs", root, "tmpfs", 0, "mode=0755");
  }
  std::string scratch = dir + "/scratch";
  std::filesystem::create_directories(scratch);
  ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700");
  std::filesystem::create_directories(scratch + "/upper");
  std::filesystem::create_directories(scratch + "/work");
  std::string opts = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) die(std::string("overlay on /etc: ") + std::strerror(errno));
  // The broker answers its bastion socket to this user alone (this
  // process's). The managed server's `tavrion` user, whom the agent's shell
  // runs as, is the plain sshd's login too: one user, one login bash, one
  // home, on both roads.
  std::string kept;
  std::ifstream in("/etc/passwd");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("tavrion-bastion:", 0) != 0 && l.rfind("tavrion:", 0) != 0) kept += l + "\n";
  in.close();
  std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  ::chown(home.c_str(), serverUid, serverUid);
  std::ofstream("/etc/passwd", std::ios::trunc)
      << kept << "tavrion-bastion:x:" << ::getuid() << ":" << ::getgid() << "::/nonexistent:/usr/sbin/nologin\n"
      << "tavrion:x:" << serverUid << ":" << serverUid << "::" << home << ":/bin/bash\n";
}


// A long-running program of ours, its output in a file.
struct Program {
  pid_t pid = -1;
  std::string log;
  Program(const std::vector<std::string>& argv, std::string logFile) : log(std::move(logFile)) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> a;
      for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Program() { stop(); }
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool waitFor(const std::string& text) const {
    for (int i = 0; i < 1500; ++i) {
      if (readFile(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// ---- the daemon of the caps, in its own process ----

struct Ports {
  int ssh = 0, tunnel = 0;
  char fingerprint[128] = {0};
};

[[noreturn]] void runCapsDaemon(const std::string& dir, const std::string& keyFP, int report, int quit) {
  bastion::raiseFileLimit();
  bastion_test::FakeBackend backend;
  backend.logins["alice-web1"] = {"alice", "web1"};
  backend.keys[keyFP] = "alice";
  backend.agents[agentToken] = "web1";
  for (int i = 1; i < maxTunnels; ++i) backend.agents["token-" + std::to_string(i)] = "s" + std::to_string(i);
  bastion::Server srv;
  srv.backend = &backend;
  srv.HostKey = bastion::NewEd25519PEM("bench");
  srv.RecordDir = dir + "/caps-rec";
  std::filesystem::create_directories(srv.RecordDir);
  // Idle connections stay for the whole run.
  srv.NoSessionGrace = 30min;
  srv.KeepAliveEvery = 30min;
  std::filesystem::create_directories(dir + "/caps");
  auto cert = bastion::LoadOrCreateTunnelCert(dir + "/caps");
  bastion::TunnelListener tunnels(srv, cert);
  int sshFd = bastion::listenTCP("127.0.0.1", 0), tunFd = bastion::listenTCP("127.0.0.1", 0);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  Ports p;
  p.ssh = portOf(sshFd);
  p.tunnel = portOf(tunFd);
  std::snprintf(p.fingerprint, sizeof p.fingerprint, "%s", cert.fingerprint.c_str());
  std::thread tunnelLoop([&] { tunnels.Serve(tunFd, stop); });
  std::thread stopper([&] {
    char b;
    while (::read(quit, &b, 1) > 0) {
    }
    uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
  });
  (void)!::write(report, &p, sizeof p);
  srv.Serve(sshFd, stop);
  tunnelLoop.join();
  stopper.join();
  std::_Exit(0);
}

// ---- clients ----

struct Piped {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Piped spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool output = true) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Piped p;
  p.pid = ::fork();
  if (p.pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(in[0], 0);
    ::dup2(output ? out[1] : null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

int finish(Piped& p) {
  if (p.in >= 0) ::close(p.in);
  if (p.out >= 0) ::close(p.out);
  int st = 0;
  ::waitpid(p.pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void type(const Piped& p, const std::string& s) { (void)!::write(p.in, s.data(), s.size()); }

// Reads until `want` has come, at most `limit`; false on the deadline or
// the end of the output. Only the tail that may hold the start of `want`
// is kept; `bytes` counts what came.
bool readUntil(int fd, const std::string& want, std::chrono::milliseconds limit, std::size_t* bytes = nullptr) {
  auto end = Clock::now() + limit;
  std::string tail;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    if (bytes) *bytes += static_cast<std::size_t>(n);
    tail.append(buf.data(), static_cast<std::size_t>(n));
    if (tail.find(want) != std::string::npos) return true;
    if (tail.size() > want.size()) tail.erase(0, tail.size() - want.size());
  }
}

struct Road {
  std::string name;
  std::vector<std::string> ssh;  // a session's command line (over the master)
  std::vector<std::string> env;
};

struct Figures {
  double openS = 0, catS = 0, mibPerS = 0;
  double medianMs = 0, p99Ms = 0;
  int samples = 0;
  bool ok = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// One session, typing `input`; its status.
int session(const Road& r, const std::string& input) {
  proc::Spec s;
  s.argv = r.ssh;
  s.env = r.env;
  s.input = input;
  s.stdoutCap = 0;
  s.timeout = 600s;
  return proc::Run(s).exitCode;
}

// A marker as the shell prints it and never as it was typed (the terminal
// echoes what is typed): "echo " + `typed` prints `shown`.
struct Marker {
  std::string typed, shown;
};
Marker marker(const std::string& word) { return {word + "$((6*7))", word + "42"}; }

Figures measure(const Road& r, const std::string& bigFile, int samples) {
  Figures f;
  auto t0 = Clock::now();
  Piped p = spawn(r.ssh, r.env);
  Marker ready = marker("RE"), start = marker("ST"), end = marker("EN"), keys = marker("KE");
  type(p, "stty -echo; echo " + ready.typed + "\n");
  if (!readUntil(p.out, ready.shown, 30s)) {
    std::fprintf(stderr, "%s: the shell never got ready\n", r.name.c_str());
    ::kill(p.pid, SIGTERM);
    finish(p);
    return f;
  }
  f.openS = std::chrono::duration<double>(Clock::now() - t0).count();
  // Timed inside the output stream: from the marker before the cat to the
  // one after it.
  type(p, "echo " + start.typed + "; cat " + bigFile + "; echo " + end.typed + "\n");
  bool catted = readUntil(p.out, start.shown, 30s);
  auto c0 = Clock::now();
  std::size_t got = 0;
  catted = catted && readUntil(p.out, end.shown, 600s, &got);
  f.catS = std::chrono::duration<double>(Clock::now() - c0).count();
  f.mibPerS = static_cast<double>(std::filesystem::file_size(bigFile)) / (1024 * 1024) / std::max(f.catS, 1e-6);
  if (!catted || got < std::filesystem::file_size(bigFile)) std::fprintf(stderr, "%s: the cat did not come whole\n", r.name.c_str());

  // Keystrokes: the remote terminal echoes each byte as it arrives while
  // `cat` reads them away; one byte in flight at a time.
  type(p, "stty -icanon echo; echo " + keys.typed + "; exec cat >/dev/null\n");
  if (readUntil(p.out, keys.shown, 30s)) {
    // Whatever the shell still prints after its line goes first.
    readUntil(p.out, "\x01never", 300ms);
    std::vector<double> ms;
    auto until = Clock::now() + 60s;
    for (int i = 0; i < samples && Clock::now() < until; ++i) {
      auto k0 = Clock::now();
      type(p, "x");
      if (!readUntil(p.out, "x", 5s)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - k0).count());
    }
    f.samples = static_cast<int>(ms.size());
    if (f.samples < samples) std::fprintf(stderr, "%s: no echo after %d keystrokes\n", r.name.c_str(), f.samples);
    f.medianMs = percentile(ms, 0.5);
    f.p99Ms = percentile(ms, 0.99);
  }
  ::kill(p.pid, SIGTERM);
  finish(p);
  f.ok = catted && f.samples == samples;
  return f;
}

// ---- a plain OpenSSH server, for the comparison ----

struct PlainSshd {
  pid_t pid = -1;
  int port = 0;

  void start(const std::string& dir, const std::string& clientPub) {
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/sshd_host_key"});
    std::filesystem::copy_file(clientPub, dir + "/authorized_keys");
    port = freePort();
    std::ofstream(dir + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                         << "/sshd_host_key\nAuthorizedKeysFile " << dir
                                         << "/authorized_keys\nPermitRootLogin no\n"
                                            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                            "UsePAM no\nUseDNS no\nStrictModes no\nPidFile none\nPrintMotd no\n";
    // Its privilege-separation directory is made in a /run of its own.
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string cfg = dir + "/sshd_config";
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--", "/bin/sh", "-c",
              "mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
              "exec /usr/sbin/sshd -D -f \"$0\"",
              cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int c = dialFrom("127.0.0.1", port);
      if (c >= 0) {
        ::close(c);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the plain sshd did not start");
  }
  ~PlainSshd() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A ControlMaster connection in the background; its socket.
struct Master {
  Piped p;
  std::string ctl;
  Master(std::vector<std::string> ssh, const std::vector<std::string>& env, std::string path) : ctl(std::move(path)) {
    ssh.insert(ssh.end() - 1, {"-M", "-S", ctl, "-N"});
    p = spawn(ssh, env, false);
    for (int i = 0; i < 1500 && !std::filesystem::exists(ctl); ++i) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(ctl)) die("the multiplexed connection " + ctl + " did not come up");
  }
  ~Master() {
    ::kill(p.pid, SIGTERM);
    finish(p);
  }
  // The options of a client that goes over it.
  std::vector<std::string> mux() const { return {"-o", "ControlPath=" + ctl, "-o", "ControlMaster=no"}; }
};

// ---- held connections ----

// An SSH connection from `from` through both factors, left idle; null when
// the daemon refused it.
ssh_session idleConnection(int port, const std::string& from, ssh_key key) {
  ssh_session s = ssh_new();
  unsigned int p = static_cast<unsigned int>(port);
  long timeout = 10;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, "alice-web1");
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  bool ok = ssh_connect(s) == SSH_OK && ssh_userauth_none(s, nullptr) != SSH_AUTH_ERROR &&
            ssh_userauth_publickey(s, nullptr, key) == SSH_AUTH_PARTIAL;
  if (ok) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    while (rc == SSH_AUTH_INFO) {
      for (int i = 0; i < ssh_userauth_kbdint_getnprompts(s); ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), "123456");
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    ok = rc == SSH_AUTH_SUCCESS;
  }
  if (!ok) {
    ssh_disconnect(s);
    ssh_free(s);
    return nullptr;
  }
  return s;
}

// True when the daemon closed the connection without its greeting.
bool refusedSSH(int port, const std::string& from) {
  int c = dialFrom(from, port);
  if (c < 0) return true;
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[64];
  ssize_t n = ::read(c, b, sizeof b);
  ::close(c);
  return n == 0;
}

// A control connection of server `token`'s agent from `from`; null when
// refused.
std::unique_ptr<tunnel::Stream> heldTunnel(SSL_CTX* ctx, int port, const std::string& from, const std::string& token) {
  int fd = dialFrom(from, port);
  if (fd < 0) return nullptr;
  SSL* ssl = SSL_new(ctx);
  SSL_set_connect_state(ssl);
  auto s = std::make_unique<tunnel::Stream>(fd, ssl);
  try {
    auto d = tunnel::after(10s);
    s->handshake(d);
    tunnel::Hello h;
    h.hello = "control";
    h.token = token;
    tunnel::WriteLine(*s, tunnel::EncodeHello(h), d);
    auto reply = tunnel::ParseReply(tunnel::ReadLine(*s, d));
    if (!reply || !reply->ok) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return s;
}

std::string addr(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

// The threads and child processes a process holds.
std::size_t childrenOf(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(it->path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    n += ppid == pid;
  }
  return n;
}

// `tavrion-agent run` as in use: enrolled (its configuration in the private
// /etc) with a stand-in panel whose report answers name the tunnel of the
// daemon it is pointed at; the shell allowed by the server's owner.
struct AgentProgram {
  fakepanel::Identity panelId = fakepanel::MakeCert("panel.bench", std::chrono::hours(24));
  std::mutex mu;
  std::string tunnel;  // the answers' tunnel object
  fakepanel::Server panel{panelId, [this](const fakepanel::Request&) {
                            std::lock_guard l(mu);
                            return fakepanel::Answer(
                                200, fakepanel::Success(R"({"name":"web1","actions":[],"tunnel":)" + tunnel + "}"));
                          }};
  std::string bin, log;
  std::unique_ptr<Program> program;

  AgentProgram(std::string agentBin, std::string logFile) : bin(std::move(agentBin)), log(std::move(logFile)) {
    agent::Paths paths;
    agent::saveConfig(paths, {"https://127.0.0.1:" + std::to_string(panel.port()), panelId.fingerprint(), "", agentToken});
    std::ofstream(paths.consentFile("allow-shell")).close();
  }
  // Runs it (again) with the tunnel of the daemon at `port`.
  void pointAt(int port, const std::string& fingerprint) {
    program.reset();
    {
      std::lock_guard l(mu);
      tunnel = text::Compact(text::json{{"fingerprint", fingerprint}, {"port", std::to_string(port)}}, false);
    }
    program = std::make_unique<Program>(std::vector<std::string>{bin, "run"}, log);
  }
  pid_t pid() const { return program ? program->pid : -1; }
};

// ---- the parts ----

struct RealRoad {
  std::unique_ptr<Program> broker, daemon;
  int sshPort = 0, tunnelPort = 0;
  std::string login;  // operator-server
};

// The database, the broker and `bastion serve`, an operator with the key
// `key` and a second factor, the server "web1" with the agent's token.
RealRoad startRealRoad(const std::string& dir, const std::string& tavrion, const std::string& key, std::string& code) {
  RealRoad r;
  store::Db admin = bench::FreshDatabase(tavrion, "tavrion_bench_bastion");
  (void)admin;
  std::string wrapper = "#!/bin/sh\nexec /usr/bin/env";
  for (const char* k : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
    if (const char* v = std::getenv(k)) wrapper += std::string(" '") + k + "=" + v + "'";
  wrapper += " '" + tavrion + "' \"$@\"\n";
  std::ofstream(dir + "/tavrion-child") << wrapper;
  ::chmod((dir + "/tavrion-child").c_str(), 0700);
  r.broker = std::make_unique<Program>(
      std::vector<std::string>{tavrion, "broker", "serve", "--socket-dir=" + dir + "/run", "--executable=" + dir + "/tavrion-child"},
      dir + "/broker.log");
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/run/bastion.sock"); ++i) std::this_thread::sleep_for(20ms);
  if (!std::filesystem::exists(dir + "/run/bastion.sock")) die("the broker did not start: " + readFile(dir + "/broker.log"));

  auto ok = [](const proc::Result& res, const char* what) {
    if (!res.ok()) die(std::string(what) + ": " + res.out + res.err);
    return res;
  };
  ok(run({tavrion, "user", "create", "--username=bench", "--email=bench@example.org"}), "user create");
  text::json gen = text::ParseJSONOrThrow(ok(run({tavrion, "user", "totpGenerate", "--username=bench", "--output=json"}), "totpGenerate").out);
  std::string secret = gen["results"].begin().value()[0].value("secret", "");
  int64_t step = totp::StepAt(totp::Clock::now());
  ok(run({tavrion, "user", "totpEnable", "--username=bench"}, secret + "\n" + totp::code(secret, static_cast<uint64_t>(step - 1)) + "\n"),
     "totpEnable");
  code = totp::code(secret, static_cast<uint64_t>(step));
  ok(run({tavrion, "operatorKey", "create", "--username=bench", "--name=bench", "--key=" + readFile(key + ".pub")}),
     "operatorKey create");
  store::Open().Exec("INSERT INTO servers (id, name, capabilities, token_hash, enrolled_at, last_seen_at) "
                     "VALUES (UUID(), 'web1', 'shell', ?, NOW(), NOW())",
                     {secret::Hash(std::string(64, 'b'))});
  r.login = "bench-web1";

  r.sshPort = freePort();
  r.tunnelPort = freePort();
  std::filesystem::create_directories(dir + "/bastion");
  std::filesystem::create_directories(dir + "/rec");
  r.daemon = std::make_unique<Program>(
      std::vector<std::string>{tavrion, "bastion", "serve", "--listen=127.0.0.1", "--ssh-port=" + std::to_string(r.sshPort),
                               "--tunnel-port=" + std::to_string(r.tunnelPort), "--bastion-dir=" + dir + "/bastion",
                               "--recordings-dir=" + dir + "/rec", "--auth-log=" + dir + "/auth.log",
                               "--broker-socket=" + dir + "/run/bastion.sock"},
      dir + "/bastion.log");
  if (!r.daemon->waitFor("bastion listening")) die("bastion serve did not start: " + readFile(dir + "/bastion.log"));
  return r;
}

int openRows() { return static_cast<int>(store::Open().QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE ended_at IS NULL")->Int(0)); }

// Sessions one after another over the master, every fourth a file
// transfer; false at the first one not served.
bool soak(const Road& shell, const std::vector<std::string>& sftp, int from, int to, const std::vector<std::string>& env) {
  for (int i = from; i <= to; ++i) {
    proc::Spec s;
    s.env = env;
    s.timeout = 60s;
    std::string want;
    if (i % 4 == 0) {
      s.argv = sftp;
      want = "served.txt";
    } else {
      s.argv = shell.ssh;
      s.input = "echo served-$((" + std::to_string(i) + "+100000))\nexit 0\n";
      want = "served-" + std::to_string(i + 100000);
    }
    auto r = proc::Run(s);
    if (r.exitCode != 0 || r.out.find(want) == std::string::npos) {
      std::fprintf(stderr, "soak: session %d was not served (status %d): %s%s\n", i, r.exitCode, r.out.c_str(), r.err.c_str());
      return false;
    }
  }
  return true;
}

// The whole run in `dir`; true when every figure came whole. Everything it
// started has ended when it returns.
bool runAll(const std::string& dir, std::size_t megabytes, int samples, int soakSessions, int rounds) {
  if (!std::getenv("TAVRION_DB_PORT")) die("no database: eval \"$(scripts/db start)\" first");
  bastion::raiseFileLimit();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string tavrion = (std::filesystem::path(self).parent_path() / "../../src/tavrion").lexically_normal().string();
  privateHost(dir);
  std::filesystem::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/systemd-run") << testing_support::systemdRunStandIn;
  ::chmod((dir + "/bin/systemd-run").c_str(), 0755);
  ::setenv("PATH", (dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/key"});
  std::istringstream fpLine(run({"/usr/bin/ssh-keygen", "-l", "-f", dir + "/key.pub"}).out);
  std::string bits, fp;
  fpLine >> bits >> fp;

  // The caps' daemon, in a process started before this one has any thread.
  int report[2], quit[2];
  // Not inherited by the programs started later, which would hold the
  // daemon's quit open.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(quit, O_CLOEXEC) != 0) return false;
  pid_t capsDaemon = ::fork();
  if (capsDaemon == 0) {
    ::close(report[0]);
    ::close(quit[1]);
    runCapsDaemon(dir, fp, report[1], quit[0]);
  }
  ::close(report[1]);
  ::close(quit[0]);
  Ports caps;
  if (::read(report[0], &caps, sizeof caps) != sizeof caps) return false;

  std::string code;
  RealRoad real = startRealRoad(dir, tavrion, dir + "/key", code);
  // Stands in for the agent's reports, which keep the server online.
  std::atomic<bool> done{false};
  std::thread reports([&] {
    while (!done) {
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
      if (!done) store::Open().Exec("UPDATE servers SET last_seen_at = NOW() WHERE name = 'web1'");
    }
  });
  const std::string agentBin =
      (std::filesystem::path(self).parent_path() / "../../src/agent/tavrion-agent").lexically_normal().string();
  AgentProgram agent(agentBin, dir + "/agent.log");
  agent.pointAt(real.tunnelPort, readFile(dir + "/bastion/tunnel.fingerprint").substr(0, 64));
  if (!real.daemon->waitFor("agent of web1 connected")) die("the agent did not connect: " + readFile(agent.log));

  {
    std::ofstream big(dir + "/big.txt");
    std::string line(99, 'x');
    line += '\n';
    for (std::size_t i = 0; i < megabytes * 1024 * 1024 / line.size(); ++i) big << line;
  }
  std::ofstream(dir + "/code") << code << "\n";
  std::ofstream(dir + "/askpass") << "#!/bin/sh\ncat " << dir << "/code\n";
  ::chmod((dir + "/askpass").c_str(), 0700);
  auto client = [&](int port, const std::string& login, const std::vector<std::string>& extra = {"-tt"}) {
    std::vector<std::string> a = {"/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",
                                  "-i", dir + "/key", "-p", std::to_string(port)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(login + "@127.0.0.1");
    return a;
  };
  const std::vector<std::string> bastionEnv = proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + dir + "/askpass",
                                                         "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none", "TERM=xterm"});
  Master viaMaster(client(real.sshPort, real.login, {}), bastionEnv, dir + "/ctl-bastion");
  std::vector<std::string> overBastion = viaMaster.mux();
  overBastion.push_back("-tt");
  Road viaBastion{"bastion and tunnel", client(real.sshPort, real.login, overBastion), bastionEnv};

  PlainSshd plain;
  plain.start(dir, dir + "/key.pub");
  const std::vector<std::string> plainEnv = proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "TERM=xterm"});
  Master directMaster(client(plain.port, "tavrion", {}), plainEnv, dir + "/ctl-plain");
  std::vector<std::string> overPlain = directMaster.mux();
  overPlain.push_back("-tt");
  Road direct{"plain sshd", client(plain.port, "tavrion", overPlain), plainEnv};

  std::printf("cat of %zu MiB and %d keystrokes, OpenSSH's client on loopback, over a multiplexed connection each, "
              "%d rounds\n",
              megabytes, samples, rounds);
  std::printf("%-8s %-20s %9s %9s %10s %12s %10s\n", "round", "road", "open s", "cat s", "MiB/s", "echo median",
              "echo p99");
  auto show = [](const std::string& round, const std::string& name, const Figures& f) {
    std::printf("%-8s %-20s %9.3f %9.3f %10.1f %9.3f ms %7.3f ms%s\n", round.c_str(), name.c_str(), f.openS, f.catS,
                f.mibPerS, f.medianMs, f.p99Ms, f.ok ? "" : "  (incomplete)");
  };
  std::vector<Figures> ours, theirs;
  std::vector<double> ratio, addedMedian, addedP99;
  bool measured = true;
  for (int round = 1; round <= rounds; ++round) {
    // Each road goes first in every other round.
    Figures fb, fd;
    if (round % 2) {
      fb = measure(viaBastion, dir + "/big.txt", samples);
      fd = measure(direct, dir + "/big.txt", samples);
    } else {
      fd = measure(direct, dir + "/big.txt", samples);
      fb = measure(viaBastion, dir + "/big.txt", samples);
    }
    show(std::to_string(round), viaBastion.name, fb);
    show(std::to_string(round), direct.name, fd);
    ratio.push_back(fb.mibPerS / std::max(fd.mibPerS, 1e-9));
    addedMedian.push_back(fb.medianMs - fd.medianMs);
    addedP99.push_back(fb.p99Ms - fd.p99Ms);
    std::printf("%-8s throughput %.0f%% of direct; added keystroke latency: median %.3f ms, p99 %.3f ms\n",
                std::to_string(round).c_str(), 100 * ratio.back(), addedMedian.back(), addedP99.back());
    std::fflush(stdout);
    measured = measured && fb.ok && fd.ok;
    ours.push_back(fb);
    theirs.push_back(fd);
  }
  auto medianOf = [&](const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(f.*field);
    return percentile(x, 0.5);
  };
  for (const auto& [name, v] : {std::pair{viaBastion.name, &ours}, std::pair{direct.name, &theirs}}) {
    Figures m;
    m.openS = medianOf(*v, &Figures::openS);
    m.catS = medianOf(*v, &Figures::catS);
    m.mibPerS = medianOf(*v, &Figures::mibPerS);
    m.medianMs = medianOf(*v, &Figures::medianMs);
    m.p99Ms = medianOf(*v, &Figures::p99Ms);
    m.ok = true;
    show("median", name, m);
  }
  std::printf("median  throughput %.0f%% of direct; added keystroke latency: median %.3f ms, p99 %.3f ms\n\n",
              100 * percentile(ratio, 0.5), percentile(addedMedian, 0.5), percentile(addedP99, 0.5));
  std::fflush(stdout);

  // ---- the soak ----
  std::ofstream(dir + "/served.txt") << "served\n";
  std::ofstream(dir + "/soak-batch") << "ls " << dir << "/served.txt\n";
  std::vector<std::string> sftp = {"/usr/bin/sftp", "-F", "/dev/null", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",
                                   "-i", dir + "/key", "-P", std::to_string(real.sshPort)};
  for (const auto& o : viaMaster.mux()) sftp.push_back(o);
  sftp.insert(sftp.end(), {"-b", dir + "/soak-batch", real.login + "@127.0.0.1"});
  Road soakShell{"soak", client(real.sshPort, real.login, overBastion), bastionEnv};
  // At rest: no session row open, and none of the agent's sessions left
  // (each has a child process while it runs).
  auto settle = [&] {
    for (int i = 0; i < 500 && (openRows() > 0 || childrenOf(agent.pid()) > 0); ++i)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    return std::pair{heldBy(real.daemon->pid), heldBy(agent.pid())};
  };
  auto s0 = Clock::now();
  bool soaked = soak(soakShell, sftp, 1, std::min(10, soakSessions), bastionEnv);
  auto [afterTen, agentAfterTen] = settle();
  soaked = soaked && soak(soakShell, sftp, 11, soakSessions, bastionEnv);
  double soakS = std::chrono::duration<double>(Clock::now() - s0).count();
  auto [atEnd, agentAtEnd] = settle();
  int64_t served = store::Open().QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE ended_at IS NOT NULL")->Int(0);
  std::printf("soak: %d sessions (every fourth sftp) over one multiplexed connection in %.1f s, %lld recorded as ended%s\n",
              soakSessions, soakS, static_cast<long long>(served), soaked ? "" : "  (NOT ALL SERVED)");
  std::printf("  bastion serve after 10 sessions: %zu descriptors, %zu threads, %.1f MiB resident\n", afterTen.fds,
              afterTen.threads, static_cast<double>(afterTen.rss) / 1024);
  std::printf("  bastion serve after %d: %zu descriptors, %zu threads, %.1f MiB resident\n", soakSessions, atEnd.fds,
              atEnd.threads, static_cast<double>(atEnd.rss) / 1024);
  std::printf("  tavrion-agent after 10 sessions: %zu descriptors, %zu threads, %.1f MiB resident\n",
              agentAfterTen.fds, agentAfterTen.threads, static_cast<double>(agentAfterTen.rss) / 1024);
  std::printf("  tavrion-agent after %d: %zu descriptors, %zu threads, %.1f MiB resident\n\n", soakSessions,
              agentAtEnd.fds, agentAtEnd.threads, static_cast<double>(agentAtEnd.rss) / 1024);
  std::fflush(stdout);

  // ---- the caps, held ----
  // The agent again, its report answers naming the caps' daemon.
  agent.pointAt(caps.tunnel, caps.fingerprint);
  std::ofstream(dir + "/askpass-caps") << "#!/bin/sh\necho 123456\n";
  ::chmod((dir + "/askpass-caps").c_str(), 0700);
  Road capsRoad{"caps", client(caps.ssh, "alice-web1"),
                proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + dir + "/askpass-caps",
                           "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none", "TERM=xterm"})};
  // The agent dials in on its own time: sessions fail until it has.
  for (int i = 0; i < 200 && session(capsRoad, "exit 0\n") != 0; ++i) std::this_thread::sleep_for(50ms);
  long base = rssKiB(capsDaemon);
  auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
  auto heldAt = Clock::now();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<std::unique_ptr<tunnel::Stream>> tunnels;
  bool perAddressTunnel = false;
  // The agent's own control connection is one of the 1,000; 32 per
  // address.
  for (int i = 1; i < maxTunnels; ++i) {
    auto s = heldTunnel(ctx, caps.tunnel, addr(1, 1 + (i - 1) / 32), "token-" + std::to_string(i));
    if (!s) {
      std::printf("tunnel %d was refused\n", i);
      break;
    }
    tunnels.push_back(std::move(s));
    if (i == 32) perAddressTunnel = heldTunnel(ctx, caps.tunnel, addr(1, 1), "token-999") == nullptr;
  }
  long withTunnels = rssKiB(capsDaemon);
  double tunnelsS = since(heldAt);
  auto t0 = Clock::now();
  bool totalTunnel = heldTunnel(ctx, caps.tunnel, addr(2, 1), "token-1") == nullptr;
  double tunnelRefusalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  heldAt = Clock::now();
  ssh_key key = nullptr;
  ssh_pki_import_privkey_file((dir + "/key").c_str(), nullptr, nullptr, nullptr, &key);
  std::vector<ssh_session> idle;
  bool perAddressSSH = false;
  for (int i = 0; i < maxConns; ++i) {
    ssh_session s = idleConnection(caps.ssh, addr(0, 10 + i / 20), key);
    if (!s) {
      std::printf("SSH connection %d was refused\n", i + 1);
      break;
    }
    idle.push_back(s);
    if (i == 19) perAddressSSH = refusedSSH(caps.ssh, addr(0, 10));
  }
  long withConns = rssKiB(capsDaemon);
  double connsS = since(heldAt);
  t0 = Clock::now();
  bool totalSSH = refusedSSH(caps.ssh, addr(0, 99));
  double sshRefusalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::printf("caps' daemon (backend from memory) resident: %.1f MiB at rest after a session\n", static_cast<double>(base) / 1024);
  std::printf("  %zu tunnels held (with the agent's, opened in %.1f s): %.1f MiB, %.1f KiB per tunnel\n",
              tunnels.size() + 1, tunnelsS, static_cast<double>(withTunnels) / 1024,
              static_cast<double>(withTunnels - base) / static_cast<double>(std::max<std::size_t>(tunnels.size(), 1)));
  std::printf("  %zu idle SSH connections held as well (opened in %.1f s): %.1f MiB, %.1f KiB per connection\n",
              idle.size(), connsS, static_cast<double>(withConns) / 1024,
              static_cast<double>(withConns - withTunnels) / static_cast<double>(std::max<std::size_t>(idle.size(), 1)));
  std::printf("refusals: 33rd tunnel of an address %s, tunnel %d %s (%.1f ms), 21st SSH connection of an address "
              "%s, SSH connection %d %s (%.1f ms)\n",
              perAddressTunnel ? "refused" : "ACCEPTED", maxTunnels + 1, totalTunnel ? "refused" : "ACCEPTED",
              tunnelRefusalMs, perAddressSSH ? "refused" : "ACCEPTED", maxConns + 1,
              totalSSH ? "refused" : "ACCEPTED", sshRefusalMs);

  // One place of each given back: a whole session is served beside the
  // rest still held.
  ssh_disconnect(idle.back());
  ssh_free(idle.back());
  idle.pop_back();
  tunnels.pop_back();
  int rc = 1;
  double took = 0;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    auto s = Clock::now();
    rc = session(capsRoad, "echo served; exit 0\n");
    took = since(s);
    if (rc != 0) std::this_thread::sleep_for(50ms);
  }
  std::printf("a shell session beside %zu connections and %zu tunnels: status %d in %.3f s\n", idle.size(),
              tunnels.size() + 1, rc, took);

  for (auto* s : idle) {
    ssh_disconnect(s);
    ssh_free(s);
  }
  ssh_key_free(key);
  tunnels.clear();
  SSL_CTX_free(ctx);
  ::close(quit[1]);
  int st = 0;
  ::waitpid(capsDaemon, &st, 0);
  done = true;
  reports.join();
  int daemonExit = real.daemon->stop();
  real.broker->stop();
  agent.program.reset();
  return measured && soaked && perAddressTunnel && totalTunnel && perAddressSSH && totalSSH && rc == 0 &&
         WIFEXITED(st) && WEXITSTATUS(st) == 0 && daemonExit == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 32;
  int samples = argc > 2 ? std::stoi(argv[2]) : 500;
  int soakSessions = argc > 3 ? std::stoi(argv[3]) : 1000;
  int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/bench-bastion-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);  // the `tavrion` user's home and the cat's file are inside
  bool ok = runAll(dir, megabytes, samples, soakSessions, rounds);
  std::fflush(stdout);
  ::umount2("/etc", MNT_DETACH);
  ::umount2((dir + "/scratch").c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Without the static destructors: threads of the libraries may still run.
  std::_Exit(ok ? 0 : 1);
}
