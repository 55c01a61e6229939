// The bastion's costs, each against what they are measured by:
//
// - shell throughput (a `cat` of a large file) and keystroke round trips
//   (one byte echoed by the remote terminal) through OpenSSH's client, the
//   SSH front door, the hub and a real agent's tunnel to /bin/sh, against
//   the same client talking to a plain OpenSSH sshd on loopback in the same
//   run (its own configuration, host key and free port, in a private mount
//   namespace; never the host's sshd nor port 22);
// - memory per idle SSH connection and per open tunnel with the caps' 200
//   connections and 1,000 tunnels held at once, the refusals of the caps,
//   and a session served while they hold.
//
// The daemon (front door, hub, a broker backend answering from memory)
// runs in a child process of its own, so its memory is measured alone.
// Usage: bench_bastion [megabytes of the cat, 32] [keystroke samples, 500]
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/tunnel_client.hpp"
#include "bastion/daemon.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "core/proc/proc.hpp"
#include "fake_backend.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/wire.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int maxConns = 200, maxTunnels = 1000;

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

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// ---- the daemon, in its own process ----

struct Ports {
  int ssh = 0, tunnel = 0;
  char fingerprint[128] = {0};
};

[[noreturn]] void runDaemon(const std::string& dir, const std::string& keyFP, int report, int quit) {
  bastion::raiseFileLimit();
  bastion_test::FakeBackend backend;
  backend.logins["alice-web1"] = {"alice", "web1"};
  backend.keys[keyFP] = "alice";
  backend.agents["bench-token"] = "web1";
  for (int i = 1; i < maxTunnels; ++i) backend.agents["token-" + std::to_string(i)] = "s" + std::to_string(i);
  bastion::Server srv;
  srv.backend = &backend;
  srv.HostKey = bastion::NewEd25519PEM("bench");
  srv.RecordDir = dir + "/rec";
  // Idle connections stay for the whole run.
  srv.NoSessionGrace = 30min;
  srv.KeepAliveEvery = 30min;
  auto cert = bastion::LoadOrCreateTunnelCert(dir);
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

Piped spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Piped p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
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

// Reads until `want` is in what came, at most `limit`; false on the
// deadline or the end of the output.
bool readUntil(int fd, const std::string& want, std::string& seen, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

struct Road {
  std::string name;
  std::vector<std::string> ssh;  // the client's command line
  std::vector<std::string> env;
};

struct Figures {
  double loginS = 0, catS = 0, mibPerS = 0;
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

// One session that types `input` and leaves; its seconds and status.
std::pair<double, int> session(const Road& r, const std::string& input) {
  proc::Spec s;
  s.argv = r.ssh;
  s.env = r.env;
  s.input = input;
  s.stdoutCap = 0;
  s.timeout = 600s;
  auto t0 = Clock::now();
  auto res = proc::Run(s);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), res.exitCode};
}

Figures measure(const Road& r, const std::string& bigFile, int samples) {
  Figures f;
  auto [login, rc0] = session(r, "exit 0\n");
  auto [total, rc1] = session(r, "stty -echo; cat " + bigFile + "; exit 0\n");
  f.loginS = login;
  f.catS = total - login;
  f.mibPerS = static_cast<double>(std::filesystem::file_size(bigFile)) / (1024 * 1024) / std::max(f.catS, 1e-6);

  // Keystrokes: the remote terminal echoes each byte as it arrives while
  // `cat` reads them away; one byte in flight at a time.
  Piped p = spawn(r.ssh, r.env);
  std::string seen;
  const std::string setup = "stty -icanon echo; echo RE$((6*7))ADY; exec cat >/dev/null\n";
  (void)!::write(p.in, setup.data(), setup.size());
  if (readUntil(p.out, "RE42ADY", seen, 30s)) {
    // Whatever the shell still prints after its line goes first.
    seen.clear();
    readUntil(p.out, "\x01never", seen, 300ms);
    std::vector<double> ms;
    auto end = Clock::now() + 60s;
    for (int i = 0; i < samples && Clock::now() < end; ++i) {
      seen.clear();
      auto t0 = Clock::now();
      (void)!::write(p.in, "x", 1);
      if (!readUntil(p.out, "x", seen, 5s)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    f.samples = static_cast<int>(ms.size());
    if (f.samples < samples) std::fprintf(stderr, "%s: no echo after %d keystrokes\n", r.name.c_str(), f.samples);
    f.medianMs = percentile(ms, 0.5);
    f.p99Ms = percentile(ms, 0.99);
  }
  else
    std::fprintf(stderr, "%s: the shell never got ready; it printed:\n%s\n", r.name.c_str(), seen.c_str());
  ::kill(p.pid, SIGTERM);
  finish(p);
  f.ok = rc0 == 0 && rc1 == 0 && f.samples == samples;
  return f;
}

// ---- a plain OpenSSH server, for the comparison ----

struct PlainSshd {
  pid_t pid = -1;
  int port = 0;

  void start(const std::string& dir, const std::string& clientPub) {
    proc::Spec kg;
    kg.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/sshd_host_key"};
    proc::Run(kg);
    std::filesystem::copy_file(clientPub, dir + "/authorized_keys");
    port = freePort();
    std::ofstream(dir + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                         << "/sshd_host_key\nAuthorizedKeysFile " << dir
                                         << "/authorized_keys\nPermitRootLogin prohibit-password\n"
                                            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                            "UsePAM no\nStrictModes no\nPidFile none\nPrintMotd no\n";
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 32;
  int samples = argc > 2 ? std::stoi(argv[2]) : 500;
  ::signal(SIGPIPE, SIG_IGN);
  bastion::raiseFileLimit();
  char tmpl[] = "/tmp/bench-bastion-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/rec");

  proc::Spec kg;
  kg.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/key"};
  proc::Run(kg);
  kg.argv = {"/usr/bin/ssh-keygen", "-l", "-f", dir + "/key.pub"};
  std::istringstream fpLine(proc::Run(kg).out);
  std::string bits, fp;
  fpLine >> bits >> fp;

  // The daemon's process, started before this one has any thread.
  int report[2], quit[2];
  if (::pipe(report) != 0 || ::pipe(quit) != 0) return 1;
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::close(report[0]);
    ::close(quit[1]);
    runDaemon(dir, fp, report[1], quit[0]);
  }
  ::close(report[1]);
  ::close(quit[0]);
  Ports ports;
  if (::read(report[0], &ports, sizeof ports) != sizeof ports) return 1;

  agent::Tunnel t;
  t.Addr = "127.0.0.1:" + std::to_string(ports.tunnel);
  t.Fingerprint = ports.fingerprint;
  t.Token = "bench-token";
  t.ShellCmd = [](const std::string&) { return std::vector<std::string>{"/bin/sh"}; };
  t.Consent = [] { return true; };
  std::ostringstream agentLog;
  t.log = &agentLog;
  agent::Cancel cancel;
  std::thread agentRun([&] { t.Run(cancel); });

  {
    std::ofstream big(dir + "/big.txt");
    std::string line(99, 'x');
    line += '\n';
    for (std::size_t i = 0; i < megabytes * 1024 * 1024 / line.size(); ++i) big << line;
  }
  std::ofstream(dir + "/askpass") << "#!/bin/sh\necho 123456\n";
  ::chmod((dir + "/askpass").c_str(), 0700);
  auto client = [&](int port, const std::string& login) {
    return std::vector<std::string>{"/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                    "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                    "IdentitiesOnly=yes", "-i", dir + "/key", "-p", std::to_string(port), "-tt",
                                    login + "@127.0.0.1"};
  };
  Road viaBastion{"bastion and tunnel", client(ports.ssh, "alice-web1"),
                  proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + dir + "/askpass",
                             "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none", "TERM=xterm"})};
  // The agent dials in on its own time: sessions fail until it has.
  for (int i = 0; i < 200 && session(viaBastion, "exit 0\n").second != 0; ++i) std::this_thread::sleep_for(50ms);

  PlainSshd plain;
  plain.start(dir, dir + "/key.pub");
  Road direct{"plain sshd", client(plain.port, ::getpwuid(::getuid())->pw_name),
              proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "TERM=xterm", "SHELL=/bin/sh"})};

  std::printf("cat of %zu MiB and %d keystrokes, OpenSSH's client on loopback\n", megabytes, samples);
  std::printf("%-20s %9s %9s %10s %12s %10s\n", "road", "login s", "cat s", "MiB/s", "echo median", "echo p99");
  Figures fb = measure(viaBastion, dir + "/big.txt", samples);
  Figures fd = measure(direct, dir + "/big.txt", samples);
  for (auto& [name, f] : {std::pair{viaBastion.name, fb}, std::pair{direct.name, fd}})
    std::printf("%-20s %9.3f %9.3f %10.1f %9.3f ms %7.3f ms%s\n", name.c_str(), f.loginS, f.catS, f.mibPerS,
                f.medianMs, f.p99Ms, f.ok ? "" : "  (incomplete)");
  std::printf("throughput: %.0f%% of direct; added keystroke latency: median %.3f ms, p99 %.3f ms\n\n",
              100 * fb.mibPerS / std::max(fd.mibPerS, 1e-9), fb.medianMs - fd.medianMs, fb.p99Ms - fd.p99Ms);

  // ---- the caps, held ----
  long base = rssKiB(daemon);
  auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
  auto heldAt = Clock::now();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<std::unique_ptr<tunnel::Stream>> tunnels;
  bool perAddressTunnel = false;
  // The agent's own control connection is one of the 1,000; 32 per
  // address.
  for (int i = 1; i < maxTunnels; ++i) {
    auto s = heldTunnel(ctx, ports.tunnel, addr(1, 1 + (i - 1) / 32), "token-" + std::to_string(i));
    if (!s) {
      std::printf("tunnel %d was refused\n", i);
      break;
    }
    tunnels.push_back(std::move(s));
    if (i == 32) perAddressTunnel = heldTunnel(ctx, ports.tunnel, addr(1, 1), "token-999") == nullptr;
  }
  long withTunnels = rssKiB(daemon);
  double tunnelsS = since(heldAt);
  auto t0 = Clock::now();
  bool totalTunnel = heldTunnel(ctx, ports.tunnel, addr(2, 1), "token-1") == nullptr;
  double tunnelRefusalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  heldAt = Clock::now();
  ssh_key key = nullptr;
  ssh_pki_import_privkey_file((dir + "/key").c_str(), nullptr, nullptr, nullptr, &key);
  std::vector<ssh_session> idle;
  bool perAddressSSH = false;
  for (int i = 0; i < maxConns; ++i) {
    ssh_session s = idleConnection(ports.ssh, addr(0, 10 + i / 20), key);
    if (!s) {
      std::printf("SSH connection %d was refused\n", i + 1);
      break;
    }
    idle.push_back(s);
    if (i == 19) perAddressSSH = refusedSSH(ports.ssh, addr(0, 10));
  }
  long withConns = rssKiB(daemon);
  double connsS = since(heldAt);
  t0 = Clock::now();
  bool totalSSH = refusedSSH(ports.ssh, addr(0, 99));
  double sshRefusalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::printf("daemon memory (RSS): %.1f MiB at rest after the sessions above\n", static_cast<double>(base) / 1024);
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
    std::tie(took, rc) = session(viaBastion, "echo served; exit 0\n");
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
  cancel.cancel();
  agentRun.join();
  ::close(quit[1]);
  int st = 0;
  ::waitpid(daemon, &st, 0);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  bool ok = fb.ok && fd.ok && perAddressTunnel && totalTunnel && perAddressSSH && totalSSH && rc == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  std::_Exit(ok ? 0 : 1);
}
