#include "bastion/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/workers/workers.hpp"

#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace bastion {

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string localRFC3339(std::time_t t) { return text::LocalRFC3339(t); }

AuthLog::AuthLog(const std::string& path) {
  fd_ = hostfile::OpenOrCreate(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0640);
}

AuthLog::~AuthLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AuthLog::Failed(const std::string& address) {
  if (fd_ < 0) return;
  std::string line = localRFC3339(std::time(nullptr)) + " " + address + " auth_failed\n";
  std::lock_guard lock(mu_);
  // One write per line, so lines of concurrent connections never mix.
  ssize_t n = ::write(fd_, line.data(), line.size());
  (void)n;
}

std::string listenAddress(const std::string& listen, int port) {
  if (listen.find(':') != std::string::npos) return "[" + listen + "]:" + std::to_string(port);
  return listen + ":" + std::to_string(port);
}

int listenTCP(const std::string& listen, int port) {
  const std::string where = listenAddress(listen, port);
  auto fail = [&](const std::string& what) -> int {
    throw DaemonError("listen_failed", "listen tcp " + where + ": " + what);
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  int fd = -1;
  if (listen.empty()) {
    // Every local address: one dual-stack socket, or IPv4 alone where the
    // host has no IPv6.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0, on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        if (e != EAFNOSUPPORT && e != EADDRNOTAVAIL) return fail(std::strerror(e));
        fd = -1;
      }
    }
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(std::strerror(errno));
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        return fail(std::strerror(e));
      }
    }
  } else {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int rc = ::getaddrinfo(listen.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return fail(::gai_strerror(rc));
    fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::freeaddrinfo(res);
      return fail(std::strerror(errno));
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      int e = errno;
      ::freeaddrinfo(res);
      ::close(fd);
      return fail(std::strerror(e));
    }
    ::freeaddrinfo(res);
  }
  if (::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  return fd;
}

int listenWebSocket(const std::string& path, const std::string& group) {
  ::unlink(path.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) throw DaemonError("listen_failed", "listen unix " + path + ": path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw DaemonError("listen_failed", std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    throw DaemonError("listen_failed", "listen unix " + path + ": " + std::strerror(e));
  }
  struct group g {}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) {
    ::close(fd);
    throw DaemonError("listen_failed", "no group " + group + " for the web socket");
  }
  int rc;
  while ((rc = ::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    throw DaemonError("listen_failed", "the socket cannot be given to group " + group + ": " + std::strerror(e));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    int e = errno;
    ::close(fd);
    throw DaemonError("listen_failed", "chmod " + path + ": " + std::strerror(e));
  }
  return fd;
}

namespace {

// A listening socket, closed on every way out.
struct Listener {
  int fd;
  explicit Listener(int f) : fd(f) {}
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// The accept loops that run beside the SSH one, each with the descriptor
// that tells it to stop. Whatever way the daemon leaves, every loop is
// told and joined.
class Loops {
 public:
  Loops() = default;
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  ~Loops() {
    uint64_t one = 1;
    for (int fd : stops_)
      while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    threads_.joinAll();
    for (int fd : stops_) ::close(fd);
  }

  // A new stop descriptor. Throws DaemonError.
  int stopFd() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) throw DaemonError("listen_failed", std::string("eventfd: ") + std::strerror(errno));
    stops_.push_back(fd);
    return fd;
  }
  // Runs `loop` in a thread of its own. Throws DaemonError.
  template <class F>
  void start(const std::string& name, F loop) {
    try {
      threads_.start(std::move(loop));
    } catch (const std::system_error& e) {
      throw DaemonError("listen_failed", "the " + name + " loop cannot be started: " + e.what());
    }
  }

 private:
  std::vector<int> stops_;
  workers::Workers threads_;
};

void writePortFile(const std::string& path, int port) {
  try {
    WriteFileAtomic(path, std::to_string(port) + "\n", 0644);
  } catch (const std::exception&) {
    // Readers fall back on their defaults.
  }
}

}  // namespace

void RunDaemon(const DaemonOptions& o) {
  raiseFileLimit();
  HostKey hk;
  try {
    hk = LoadOrCreateHostKey(o.bastionDir);
  } catch (const std::exception& e) {
    throw DaemonError("hostkey_failed", e.what());
  }
  TunnelCert tc;
  try {
    tc = LoadOrCreateTunnelCert(o.bastionDir);
  } catch (const std::exception& e) {
    throw DaemonError("tunnel_cert_failed", e.what());
  }
  // The listeners come first: a start that cannot hold its ports (a
  // daemon already serves them) must leave that daemon's port files and
  // session rows as they are. Connections that come meanwhile wait in the
  // listeners' queues.
  for (int port : {o.sshPort, o.tunnelPort})
    if (port < 1 || port > 65535)
      throw DaemonError("listen_failed", "listen tcp " + listenAddress(o.listen, port) + ": invalid port");
  Listener ssh(listenTCP(o.listen, o.sshPort));
  Listener tunnel(listenTCP(o.listen, o.tunnelPort));
  Listener web(o.webSocket.empty() ? -1 : listenWebSocket(o.webSocket, o.webSocketGroup));
  writePortFile(o.bastionDir + "/port", o.sshPort);
  writePortFile(o.bastionDir + "/tunnel_port", o.tunnelPort);
  if (o.sweep) o.sweep();

  AuthLog authLog(o.authLog);
  Server srv;
  srv.backend = o.backend.get();
  srv.HostKey = hk.pem;
  srv.RecordDir = o.recordDir;
  srv.IdleTimeout = o.idleTimeout;
  srv.ReauthEvery = o.reauthEvery;
  srv.NoSessionGrace = o.noSessionGrace;
  srv.AuthTimeout = o.authTimeout;
  srv.KeepAliveEvery = o.keepAliveEvery;
  srv.KeepAliveWait = o.keepAliveWait;
  srv.AuthFailed = [&authLog](const std::string& a) { authLog.Failed(a); };
  srv.Logf = [](const std::string& line) { std::cerr << line + "\n" << std::flush; };
  TunnelListener tunnels(srv, tc);

  // The tunnel's accept loop runs until the SSH one has ended, for a stop
  // or a failure; each ends and joins its connections before it returns.
  // `loops` stops and joins them on every way out, a start-up failure
  // after the first one runs included, before anything they share goes.
  Loops loops;
  int tunnelStop = loops.stopFd();
  loops.start("tunnel", [&tunnels, fd = tunnel.fd, tunnelStop] {
    try {
      tunnels.Serve(fd, tunnelStop);
    } catch (const std::exception& e) {
      // An accept loop never ends silently: without the tunnel the daemon
      // cannot serve anything, so it stops with a failure.
      std::cerr << std::string("bastion: tunnel listener: ") + e.what() + "\n" << std::flush;
      std::_Exit(1);
    }
  });
  // The web socket's loop likewise: it ends its connections before it
  // returns.
  if (web.fd >= 0 && o.serveWeb) {
    int webStop = loops.stopFd();
    loops.start("web", [&srv, fd = web.fd, webStop, serve = o.serveWeb] {
      try {
        serve(srv, fd, webStop);
      } catch (const std::exception& e) {
        std::cerr << std::string("bastion: web listener: ") + e.what() + "\n" << std::flush;
        std::_Exit(1);
      }
    });
  }

  std::cerr << "bastion listening on :" + std::to_string(o.sshPort) + " (ssh) and :" +
                   std::to_string(o.tunnelPort) + " (agents)\n"
            << std::flush;
  try {
    srv.Serve(ssh.fd, o.stopFd);
  } catch (const std::exception& e) {
    throw DaemonError("accept_failed", e.what());
  }
}

}  // namespace bastion
