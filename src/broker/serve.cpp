#include "broker/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "broker/policy.hpp"
#include "broker/request.hpp"
#include "core/io/io.hpp"
#include "core/net/listener.hpp"
#include "core/text/json.hpp"
#include "core/text/text.hpp"
#include "core/workers/workers.hpp"
#include "rbac/rbac.hpp"

namespace broker {

const std::array<App, 4> Apps{{
    {"admin", "tavrion-admin"},
    {"api", "tavrion-api"},
    {"user", "tavrion-user"},
    {"bastion", "tavrion-bastion"},
}};

namespace {

std::string sysErr(int e) { return std::strerror(e); }

// Requests of one application in flight, bounded by its cap.
struct Slots {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t used = 0;
  std::size_t cap;
  explicit Slots(std::size_t c) : cap(c) {}

  bool take() {
    std::lock_guard<std::mutex> l(mu);
    if (used >= cap) return false;
    ++used;
    return true;
  }
  void give() {
    std::lock_guard<std::mutex> l(mu);
    --used;
    idle.notify_all();
  }
  void waitIdle() {
    std::unique_lock<std::mutex> l(mu);
    idle.wait(l, [&] { return used == 0; });
  }
};

struct Served {
  App app;
  uid_t uid;
  int l;
};

// Closes a connection the broker does not read to its end. What the client
// already sent is taken off first, so that the close reaches it as the end
// of the answer and not as a reset.
void closeUnread(int fd) { io::closeDraining(fd, maxRequest, Clock::now()); }

// Reads to the client's half-close: false on a read error, the deadline, or
// more than `maxRequest` bytes.
bool readRequest(int fd, std::string& into, Clock::time_point deadline) {
  return io::readUpTo(fd, into, maxRequest, deadline) == io::Status::ok;
}

void answer(int fd, const std::string& bytes, Clock::time_point deadline) { io::writeAll(fd, bytes, deadline); }

// What became of one connection, for the caller to finish it.
struct Outcome {
  bool unread = false;  // closed without reading the request to its end
  std::optional<std::vector<std::string>> answered;  // the checked arguments of a run
};

Outcome handle(const App& app, uid_t uid, int fd, const Config& cfg) {
  long peer = cfg.PeerUID(fd);
  if (peer < 0 || static_cast<uid_t>(peer) != uid) return {true, std::nullopt};
  auto readDeadline = Clock::now() + cfg.ReadTimeout;
  std::string body;
  auto refuse = [&](const std::string& key, const std::string& msg) {
    answer(fd, Refused(Refusal(key, msg)), Clock::now() + cfg.ReadTimeout);
    return Outcome{true, std::nullopt};
  };
  if (!readRequest(fd, body, readDeadline)) return refuse("invalid_request", "the request is unreadable or too large");
  Request req;
  if (!Decode(body, req)) return refuse("invalid_request", "the request is not valid JSON");
  Authorized ok;
  try {
    ok = Authorize(app.Name, req.args, req.stdin, req.ip, req.actor, req.session);
  } catch (const Refusal& r) {
    return refuse(r.Key, r.Msg);
  }
  std::vector<std::string> argv = ok.args;
  argv.push_back("--actor=" + ok.actor);
  argv.push_back("--client-ip=" + ok.ip);
  argv.push_back("--output=json");
  if (app.Name == "admin") {
    // A request without a name of its own is nobody: it is never looked up,
    // since "unknown" could be a real operator's name.
    std::string name = ok.actor.substr(std::string_view("admin:").size());
    RoleScope rs{"none", ""};
    if (!ok.anonymous && cfg.Role)
      if (auto found = cfg.Role(name)) rs = *found;
    if (auto why = rbac::Allowed(rs.role, ok.args, ok.anonymous ? std::string_view() : std::string_view(name)))
      return refuse("role_forbidden", *why);
    argv.push_back("--rbac-role=" + rs.role);
    argv.push_back("--rbac-scope=" + rs.scope);
  }
  // The run's limit is its own: a stopping broker lets it finish.
  auto deadline = Clock::now() + cfg.Timeout;
  std::string out = cfg.Run(argv, req.stdin, deadline);
  // A run past its limit may answer within the grace it is given then.
  answer(fd, out, deadline + killGrace);
  return {false, std::move(ok.args)};
}

void acceptLoop(const Served& s, const Stop& stop, std::shared_ptr<const Config> cfg, workers::Workers& workers) {
  auto slots = std::make_shared<Slots>(maxInflight(s.app.Name));
  const std::string busy = Refused(Refusal("busy", "too many requests in flight"));
  auto serveOne = [&](int fd) {
    if (!slots->take()) {
      io::writeAll(fd, busy, Clock::now());
      closeUnread(fd);
      return;
    }
    try {
      workers.start([app = s.app, uid = s.uid, fd, cfg, slots] {
        Outcome done = handle(app, uid, fd, *cfg);
        // The slot is free before the client sees the end of its answer, so
        // that a client sending requests one after another never finds its
        // own last one still counted.
        slots->give();
        if (done.unread) closeUnread(fd);
        else ::close(fd);
        if (done.answered && cfg->AfterRequest) cfg->AfterRequest(*done.answered);
      });
    } catch (const std::system_error&) {
      slots->give();
      io::writeAll(fd, busy, Clock::now());
      closeUnread(fd);
    }
  };
  try {
    net::AcceptLoop(s.l, stop.fd(), s.app.Name + ".sock", cfg->Log, serveOne);
  } catch (const std::runtime_error& e) {
    // This socket is done; the others and the requests in flight go on.
    if (cfg->Log) cfg->Log(e.what());
  }
  ::close(s.l);
  slots->waitIdle();
}

void closeAll(std::vector<Served>& served) {
  for (auto& s : served) ::close(s.l);
  served.clear();
}

// Every application must reach its socket: the directories made here, and
// the socket directory itself when it is ours, get 0755 whatever the mask.
void makeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    bool made = ::mkdir(part.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) throw std::runtime_error("mkdir " + part + ": " + sysErr(errno));
    struct stat st {};
    bool ours = i == dir.size() && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if ((made || ours) && ::chmod(part.c_str(), 0755) != 0)
      throw std::runtime_error("chmod " + part + ": " + sysErr(errno));
  }
}

int listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("listen unix " + path + ": bind: name too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("listen unix " + path + ": socket: " + sysErr(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("listen unix " + path + ": bind: " + sysErr(e));
  }
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("listen unix " + path + ": listen: " + sysErr(e));
  }
  return fd;
}

std::vector<Served> openSockets(const Config& cfg) {
  makeDirs(cfg.Dir);
  std::vector<Served> served;
  // New socket files get mode 0600; the mask is the process's, so it is
  // changed only here, before any thread serves.
  mode_t old = ::umask(0177);
  try {
    for (const App& app : Apps) {
      auto acct = cfg.Lookup(app.User);
      // An application whose user does not exist gets no socket, silently.
      if (!acct) continue;
      // The socket is made under a name of its own and renamed into place
      // once its owner is set: an application never finds it owned by root.
      std::string path = cfg.Dir + "/" + app.Name + ".sock";
      std::string made = cfg.Dir + "/." + app.Name + ".sock.new";
      ::unlink(made.c_str());
      int fd = listenUnix(made);
      int rc;
      while ((rc = ::chown(made.c_str(), acct->uid, acct->gid)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(made.c_str());
        throw std::runtime_error("chown " + path + ": " + sysErr(e));
      }
      if (::rename(made.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(made.c_str());
        throw std::runtime_error("listen unix " + path + ": rename: " + sysErr(e));
      }
      served.push_back({app, acct->uid, fd});
    }
  } catch (...) {
    ::umask(old);
    closeAll(served);
    throw;
  }
  ::umask(old);
  return served;
}

}  // namespace

void Serve(const Stop& stop, Config cfg) {
  if (cfg.Timeout.count() == 0) cfg.Timeout = std::chrono::minutes(30);
  auto shared = std::make_shared<const Config>(std::move(cfg));
  std::vector<Served> served = openSockets(*shared);
  // The request threads, each counted until its very end (its hook
  // included), so that Serve returns only when none runs.
  workers::Workers workers;
  std::vector<std::thread> loops;
  for (const Served& s : served) loops.emplace_back(acceptLoop, s, std::cref(stop), shared, std::ref(workers));
  // With no socket to serve the broker still runs until it is told to stop.
  if (served.empty()) {
    pollfd p{stop.fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  for (auto& t : loops) t.join();
  workers.joinAll();
}

long PeerUIDFromSocket(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return -1;
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred) return -1;
  return static_cast<long>(cred.uid);
}

std::optional<Account> LookupUser(const std::string& name) {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || !res) return std::nullopt;
  return Account{pw.pw_uid, pw.pw_gid};
}

}  // namespace broker
