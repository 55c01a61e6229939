// tavrion-test-root: runs a test program in a root of its own, so that
// nothing the program or anything it starts does can reach this host
// beyond the folders bound in on purpose, and nothing it starts outlives
// it.
//
//   tavrion-test-root [--timeout=SECONDS] [--host-files] -- program [argument...]
//
// The program runs in new mount, process, host-name (UTS), IPC, network and
// cgroup namespaces. Its root is this host's laid under overlays whose
// changes stay in a tmpfs of its own (tests/support/overlay_root.sh: every
// file system the host mounts, /etc a copy in memory, /quillbar and
// /tavrion empty), with this host's /tmp and this tree's source and build
// folders bound in as they are (the programs under test, the private
// database server's files), and of its own:
//   - a network with only its loopback, up. Where the environment names
//     the private database (TAVRION_DB_HOST 127.0.0.1, TAVRION_DB_PORT),
//     this program listens on that port of the root's loopback and relays
//     every connection to the server's socket (TAVRION_DB_SOCKET, else
//     scripts/db's, build/mariadb/mysqld.sock in the source tree; its
//     folder is bound in as it is), so that every configuration that names
//     the server reaches it, and nothing else of the host is reached: no
//     port of the host's is bound or called.
//   - a host name and IPC objects (the host's name to begin with);
//   - /proc, whose /proc/sys is read-only, and /sys read-only but for the
//     pids cgroup hierarchy (below);
//   - /dev: a tmpfs with only the nodes the tests use (see makeDev), a
//     devpts of its own behind /dev/ptmx, and a /dev/shm tmpfs;
//   - a pids cgroup (where the host has that hierarchy of version 1): this
//     program makes one below its own, the program's namespace has it for
//     its root, and it is removed with whatever the program made in it when
//     the program ends.
// With --host-files the host's file systems stay as they are (no overlay,
// nothing bound): for a script that lays roots of its own; the rest is as
// above.
//
// This program is the first process of the namespace: it reaps whatever
// is left to it, passes on SIGTERM, SIGINT and SIGHUP, and when the
// program ends, whichever way, it ends every process still in the
// namespace (naming them), so that no child of a test holds the suite's
// output or the machine. Past the bound (--timeout, else
// TAVRION_TEST_TIMEOUT, else none) it names every process still running and
// what each waits in, sends the program SIGTERM (the test programs' main
// then names the case that was running), and SIGKILL to all of them 15
// seconds later.
//
// The program's exit status is this program's; a program ended by a signal
// ends this one by the same signal, as CTest reports it, and one ended past
// its bound exits 124. In a root laid here the program sees
// TAVRION_PRIVATE_ROOT set to this launcher's mark: its process number,
// after the mark of the launcher it runs under if any (TAVRION_ROOT_OUTER,
// which every launcher hands its program), so that it is unique among the
// programs of a run however deep their roots nest, where each process
// namespace counts from one. Exits 77 (TAVRION_TEST_SKIP_CODE) where the
// namespaces cannot be made (not root, a container that forbids them).
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int skipCode = TAVRION_TEST_SKIP_CODE;
constexpr int graceSeconds = 15;

struct Options {
  long timeout = 0;
  bool hostFiles = false;
  std::vector<std::string> argv;
};

void say(const std::string& line) {
  std::string s = "tavrion-test-root: " + line + "\n";
  (void)!::write(2, s.data(), s.size());
}

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// The first line of a file of /proc, or of a command line its words.
std::string procFile(const std::string& path, bool words = false) {
  std::string s = readAll(path);
  if (words) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    for (char& c : s)
      if (c == '\0') c = ' ';
  } else if (auto nl = s.find('\n'); nl != std::string::npos) {
    s.resize(nl);
  }
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s;
}

// The fields of /proc/<pid>/stat after the command's name: [0] the state,
// [1] the parent, ... [19] the start time.
std::vector<std::string> statFields(const std::string& pid) {
  std::string stat = procFile("/proc/" + pid + "/stat");
  std::vector<std::string> out;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// Every process of this namespace but this one: number, parent, state,
// what it waits in, and its command line.
std::vector<std::string> processes() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 1) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    auto f = statFields(e->d_name);
    std::string state = f.size() > 1 ? f[0] : "", ppid = f.size() > 1 ? f[1] : "";
    std::string wchan = procFile(dir + "/wchan");
    out.push_back(std::string(e->d_name) + " (parent " + ppid + ", " + state + (wchan.empty() || wchan == "0" ? "" : " in " + wchan) +
                  ") " + procFile(dir + "/cmdline", true));
  }
  ::closedir(d);
  return out;
}

// The program's pids cgroup, in the version 1 hierarchy where the host has
// one (a test limits the threads of a daemon with it): made below this
// process's own as tavrion-root-<number>-<start time>, which names the
// launcher that made it, so that one a killed launcher left is known for
// what it is by the next and removed. The version 2 hierarchy gives no
// thread a limit of its own, and no test asks for it.
struct Cgroup {
  std::string mount;    // where the hierarchy is mounted here
  std::string options;  // its controllers, as mount(2) takes them
  std::string home;     // this process's cgroup in it
  std::string dir;      // the program's, below home; empty: none
};

// Removes a cgroup and every cgroup below it; false when one of them still
// holds a process.
bool removeCgroup(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> below;
    while (dirent* e = ::readdir(d))
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        below.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    for (const auto& b : below) removeCgroup(b);
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

std::string startTime(const std::string& pid) {
  auto f = statFields(pid);
  return f.size() > 19 ? f[19] : "";
}

Cgroup makeCgroup() {
  Cgroup cg;
  // The hierarchy of version 1 with the pids controller: "... - cgroup
  // cgroup rw,pids" in the mount table, whose root (the fourth field) is
  // given as /proc/self/cgroup gives this process's place in it.
  std::istringstream mounts(readAll("/proc/self/mountinfo"));
  std::string root;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 4 || dash[1] != "cgroup") continue;
    std::string opts;
    bool pids = false;
    std::istringstream o(dash[3]);
    for (std::string s; std::getline(o, s, ',');) {
      if (s == "rw" || s == "ro") continue;
      if (s == "pids") pids = true;
      opts += (opts.empty() ? "" : ",") + s;
    }
    if (!pids) continue;
    root = w[3];
    cg.mount = w[4];
    cg.options = opts;
  }
  if (cg.mount.empty()) return cg;
  std::istringstream groups(readAll("/proc/self/cgroup"));
  std::string mine;
  for (std::string line; std::getline(groups, line);) {
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::istringstream c(line.substr(a + 1, b - a - 1));
    for (std::string s; std::getline(c, s, ',');)
      if (s == "pids") mine = line.substr(b + 1);
  }
  if (root != "/" && mine != root && mine.rfind(root + "/", 0) != 0) return {};
  std::string rel = root == "/" ? mine : mine.substr(root.size());
  if (rel == "/") rel.clear();
  cg.home = cg.mount + rel;
  // What launchers that are gone left: their process is no more, or
  // another process holds the number now.
  if (DIR* d = ::opendir(cg.home.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (e->d_type != DT_DIR || name.rfind("tavrion-root-", 0) != 0) continue;
      auto dash = name.find('-', 13);
      if (dash == std::string::npos) continue;
      std::string pid = name.substr(13, dash - 13);
      if (startTime(pid) != name.substr(dash + 1)) stale.push_back(cg.home + "/" + name);
    }
    ::closedir(d);
    for (const auto& s : stale) removeCgroup(s);
  }
  const std::string self = std::to_string(::getpid());
  const std::string dir = cg.home + "/tavrion-root-" + self + "-" + startTime(self);
  if (::mkdir(dir.c_str(), 0755) != 0) return cg;
  cg.dir = dir;
  return cg;
}

// The loopback interface of the new network, up.
bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

// The relay from the database's port on the root's loopback to the
// server's socket: one pair of sockets per connection, served by this
// process's loop beside its signals, so that it ends with the namespace.
class Relay {
 public:
  // Listens where the environment names the private database; nothing to
  // relay otherwise.
  void listen() {
    const char* host = std::getenv("TAVRION_DB_HOST");
    const char* port = std::getenv("TAVRION_DB_PORT");
    if (!port || !*port || (host && *host && std::strcmp(host, "127.0.0.1") != 0 && std::strcmp(host, "localhost") != 0))
      return;
    const char* sock = std::getenv("TAVRION_DB_SOCKET");
    socket_ = sock && *sock ? sock : TAVRION_SOURCE_DIR "/build/mariadb/mysqld.sock";
    if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
      say("the database's socket path is too long to relay to: " + socket_);
      return;
    }
    // No server: its port stays closed, as it is on the host.
    struct stat st;
    if (::stat(socket_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      say("no database server at " + socket_ + " (scripts/db start): its port is not relayed");
      return;
    }
    char* end = nullptr;
    long p = std::strtol(port, &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
      say(lastError("the database's port " + std::to_string(p) + " on the root's loopback"));
      if (fd >= 0) ::close(fd);
      return;
    }
    listener_ = fd;
  }
  // The folder of the server's socket, when relaying: the root binds it in
  // as it is (a socket reached through an overlay is not the server's).
  std::string socketFolder() const {
    return listener_ < 0 ? std::string() : socket_.substr(0, socket_.rfind('/'));
  }

  // What to poll for, appended to the caller's own entries.
  void want(std::vector<pollfd>& fds) {
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    for (auto& c : conns_) {
      short a = 0, b = 0;
      c.toServer.want(a, b);
      c.toClient.want(b, a);
      c.slot = fds.size();
      fds.push_back({c.client, a, 0});
      fds.push_back({c.server, b, 0});
    }
  }

  // Serves what the poll found, from `at` on.
  void serve(const std::vector<pollfd>& fds, std::size_t at) {
    if (listener_ >= 0) {
      if (fds[at].revents & POLLIN) accept();
      ++at;
    }
    for (auto c = conns_.begin(); c != conns_.end();) {
      // Only the connections polled for (not those accepted just now).
      if (c->slot >= fds.size() || fds[c->slot].fd != c->client) {
        ++c;
        continue;
      }
      short ca = fds[c->slot].revents, sa = fds[c->slot + 1].revents;
      bool ok = !((ca | sa) & (POLLERR | POLLNVAL)) && c->toServer.move(c->client, ca, c->server) && c->toClient.move(c->server, sa, c->client);
      if (!ok || (c->toServer.done() && c->toClient.done())) {
        ::close(c->client);
        ::close(c->server);
        c = conns_.erase(c);
      } else {
        ++c;
      }
    }
  }

 private:
  // One direction of a connection: what was read and not yet written.
  struct Flow {
    std::vector<char> buf = std::vector<char>(32 * 1024);
    std::size_t off = 0, len = 0;
    bool eof = false, shut = false;
    void want(short& from, short& to) const {
      if (!eof && len == 0) from |= POLLIN;
      if (len > 0) to |= POLLOUT;
    }
    bool done() const { return shut; }
    // False on an error of either socket.
    bool move(int from, short fromEv, int to) {
      if (!eof && len == 0 && (fromEv & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n == 0) eof = true;
        if (n > 0) off = 0, len = static_cast<std::size_t>(n);
      }
      // Written at once, as much as the socket takes: most pieces pass in
      // one turn of the loop.
      if (len > 0) {
        ssize_t n = ::send(to, buf.data() + off, len, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) off += static_cast<std::size_t>(n), len -= static_cast<std::size_t>(n);
      }
      if (eof && len == 0 && !shut) {
        ::shutdown(to, SHUT_WR);
        shut = true;
      }
      return true;
    }
  };
  struct Conn {
    int client, server;
    Flow toServer, toClient;
    std::size_t slot = SIZE_MAX;
  };

  void accept() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      // As the server sets it on its own: a reply relayed in two pieces
      // must not wait for the client's acknowledgement of the first.
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, socket_.c_str(), socket_.size());
      // A socket's connection is made at once, or refused (a server gone,
      // or its queue full): the client then sees its connection closed.
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (!told_) say(lastError("the database's socket " + socket_));
        told_ = true;
        if (s >= 0) ::close(s);
        ::close(c);
        continue;
      }
      conns_.push_back({c, s, {}, {}});
    }
  }

  std::string socket_;
  int listener_ = -1;
  bool told_ = false;
  std::list<Conn> conns_;
};

bool mountAt(const std::string& target, const char* type, unsigned long flags, const std::string& options = "") {
  if (::mount(type, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0) return true;
  say(lastError(std::string("mount ") + type + " on " + target));
  return false;
}

// The root's /dev: only the nodes its programs use, each for the reason
// named, so that no test reaches a disk, a loop device or the console of
// this host.
bool makeDev(const std::string& dev) {
  ::umount2(dev.c_str(), MNT_DETACH);
  if (!mountAt(dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m")) return false;
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  const Node nodes[] = {
      // What every program may open: the empty input and the sink, zeros,
      // a full disk (to check a write's failure), and random bytes
      // (OpenSSL, ssh-keygen, Python and the shells read them).
      {"null", 1, 3},
      {"zero", 1, 5},
      {"full", 1, 7},
      {"random", 1, 8},
      {"urandom", 1, 9},
      // The controlling terminal, which ssh, plink and sudo ask for a
      // secret on (and find none, as under CTest on the host).
      {"tty", 5, 0},
      // FUSE: sshfs mounts the bastion's files in a test's own mount
      // namespace.
      {"fuse", 10, 229},
  };
  const mode_t old = ::umask(0);
  bool ok = true;
  for (const auto& n : nodes) ok = ok && ::mknod((dev + "/" + n.name).c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) == 0;
  // Terminals (the agent's shells, tmux, ssh -tt): a devpts of the root's
  // own, so that no terminal of the host's is reached.
  ok = ok && ::mkdir((dev + "/pts").c_str(), 0755) == 0 && ::symlink("pts/ptmx", (dev + "/ptmx").c_str()) == 0;
  // Shared memory (Chromium, Python's multiprocessing): the root's own.
  ok = ok && ::mkdir((dev + "/shm").c_str(), 01777) == 0;
  // The shells' names of a process's files (<(...), 2>/dev/stderr).
  for (const auto& [name, to] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                 std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
    ok = ok && ::symlink(to, (dev + "/" + name).c_str()) == 0;
  ::umask(old);
  if (!ok) {
    say(lastError("the nodes of " + dev));
    return false;
  }
  return mountAt(dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5") &&
         mountAt(dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

// The root's own /proc with /proc/sys read-only, /sys read-only but for
// the program's cgroup, and /dev, under `root` ("" for the host's files).
bool ownKernelFolders(const std::string& root, const Cgroup& cg) {
  const std::string proc = root + "/proc";
  if (!root.empty()) ::umount2(proc.c_str(), MNT_DETACH);
  if (!mountAt(proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)) return false;
  const std::string sys = proc + "/sys";
  if (::mount(sys.c_str(), sys.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, sys.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
          0) {
    say(lastError("a read-only " + sys));
    return false;
  }
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, (root + "/sys").c_str(), AT_RECURSIVE, &ro, sizeof ro) != 0) {
    say(lastError("a read-only " + root + "/sys"));
    return false;
  }
  // The hierarchy as this namespace sees it, in place of the host's: the
  // program's cgroup at its
  // top (the kernel mounts no hierarchy over its own mount).
  if (!cg.dir.empty() && (::umount2((root + cg.mount).c_str(), MNT_DETACH), true) &&
      !mountAt(root + cg.mount, "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, cg.options))
    return false;
  return makeDev(root + "/dev");
}

// The root, laid by the shell function the scripts share, with `folders`
// bound in as they are.
bool layRoot(const std::string& scratch, std::vector<std::string> folders) {
  static const char* script =
      "set -e\n"
      ". \"$1\"\n"
      "scratch=$2\n"
      "shift 2\n"
      "mount -t tmpfs -o mode=0700 tmpfs \"$scratch\"\n"
      "mkdir \"$scratch/root\"\n"
      // /dev, /sys and /proc are laid by the caller.
      "overlay_root --stack \"$scratch\" \"$scratch/root\" /dev /sys /proc /tmp \"$@\"\n";
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", TAVRION_SOURCE_DIR "/tests/support/overlay_root.sh",
                                scratch};
  // This tree's source and build folders (a build folder outside the
  // source folder too), each once, and none that another holds.
  folders.push_back(TAVRION_SOURCE_DIR);
  folders.push_back(TAVRION_BINARY_DIR);
  auto below = [](const std::string& a, const std::string& b) { return a.rfind(b + "/", 0) == 0; };
  std::vector<std::string> bound;
  for (const auto& f : folders) {
    if (f.empty() || f[0] != '/' || std::find(bound.begin(), bound.end(), f) != bound.end()) continue;
    if (std::none_of(folders.begin(), folders.end(), [&](const std::string& g) { return below(f, g); })) bound.push_back(f);
  }
  argv.insert(argv.end(), bound.begin(), bound.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(2, 1);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The namespace's first process: lays the root, runs the program, and
// ends everything with it. Reports the program's wait status on `report`.
[[noreturn]] void init(const Options& o, const std::string& scratch, const Cgroup& cg, const std::string& mark,
                       int report) {
  // Ends with the launcher, even one gone before this line (its end of the
  // report pipe then is closed).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{report, POLLOUT, 0};
  if (::poll(&alive, 1, 0) != 1 || (alive.revents & POLLERR)) ::_exit(1);
  const int spaces = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | (cg.dir.empty() ? 0 : CLONE_NEWCGROUP);
  if (::unshare(spaces) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say(lastError("mount, host-name, IPC, network and cgroup namespaces"));
    ::_exit(skipCode);
  }
  if (!loopbackUp()) {
    say(lastError("the root's loopback"));
    ::_exit(1);
  }
  Relay relay;
  relay.listen();
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
  if (o.hostFiles) {
    if (!ownKernelFolders("", cg)) ::_exit(1);
  } else {
    if (!layRoot(scratch, {relay.socketFolder()})) {
      say("the root of the test program could not be laid (above: why)");
      ::_exit(1);
    }
    const std::string root = scratch + "/root";
    if (!ownKernelFolders(root, cg)) ::_exit(1);
    if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
        ::chdir("/") != 0) {
      say(lastError("pivot_root"));
      ::_exit(1);
    }
    // The root's /tmp is the host's, where the scratch folder's tmpfs came
    // along with it: it goes, and so does the folder, now that nothing is
    // mounted on it here.
    ::umount2(scratch.c_str(), MNT_DETACH);
    ::rmdir(scratch.c_str());
  }
  if (::chdir(cwd) != 0) (void)!::chdir("/");

  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    say(lastError("signalfd"));
    ::_exit(1);
  }

  std::vector<char*> a;
  for (const auto& s : o.argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t program = ::fork();
  if (program < 0) {
    say(lastError("fork"));
    ::_exit(1);
  }
  if (program == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only a root laid here is the program's own: a script run with
    // --host-files starts test programs that lay theirs.
    if (!o.hostFiles) ::setenv("TAVRION_PRIVATE_ROOT", mark.c_str(), 1);
    ::setenv("TAVRION_ROOT_OUTER", mark.c_str(), 1);
    ::execvp(a[0], a.data());
    say(lastError(std::string("cannot run ") + a[0]));
    ::_exit(127);
  }

  using Clock = std::chrono::steady_clock;
  // None: the end of time.
  const auto never = Clock::time_point::max();
  auto deadline = o.timeout > 0 ? Clock::now() + std::chrono::seconds(o.timeout) : never;
  bool timedOut = false, killed = false;
  int status = 0;
  std::vector<pollfd> fds;
  for (bool running = true; running;) {
    fds.assign(1, {signals, POLLIN, 0});
    relay.want(fds);
    int wait = -1;
    if (deadline != never) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) {
      say(lastError("poll"));
      ::kill(-1, SIGKILL);
      ::_exit(1);
    }
    if (deadline != never && Clock::now() >= deadline) {
      if (!timedOut) {
        timedOut = true;
        say(o.argv[0] + " ran past its bound of " + std::to_string(o.timeout) +
            " s: ending it. Its processes, and what each waits in:");
        for (const auto& p : processes()) say("  " + p);
        ::kill(program, SIGTERM);
        deadline = Clock::now() + std::chrono::seconds(graceSeconds);
      } else if (!killed) {
        killed = true;
        say(o.argv[0] + " did not end within " + std::to_string(graceSeconds) + " s of SIGTERM: SIGKILL to all");
        ::kill(-1, SIGKILL);
        deadline = never;
      }
    }
    if (n <= 0) continue;
    relay.serve(fds, 1);
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == sizeof info) {
      int sig = static_cast<int>(info.ssi_signo);
      if (sig != SIGCHLD) {
        ::kill(program, sig);
        continue;
      }
      for (;;) {
        int st = 0;
        pid_t p = ::waitpid(-1, &st, WNOHANG);
        if (p <= 0) break;
        if (p == program) {
          status = st;
          running = false;
        }
      }
    }
  }

  // Whatever the program left running ends with it.
  std::vector<std::string> left = processes();
  if (!left.empty()) {
    say("left running by " + o.argv[0] + " at its end, now ended:");
    for (const auto& p : left) say("  " + p);
    ::kill(-1, SIGKILL);
  }
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  if (timedOut) status = -1;
  (void)!::write(report, &status, sizeof status);
  ::_exit(0);
}

pid_t initPid = -1;
void forward(int sig) {
  if (initPid > 0) ::kill(initPid, sig);
}

bool parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--timeout=", 0) == 0) {
      o.timeout = std::atol(a.c_str() + 10);
    } else if (a == "--host-files") {
      o.hostFiles = true;
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) o.argv.emplace_back(argv[i]);
  // The bound CTest gives the test (tav_test_bound), unless one is named.
  if (o.timeout == 0)
    if (const char* t = std::getenv("TAVRION_TEST_TIMEOUT")) o.timeout = std::atol(t);
  return !o.argv.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--timeout=SECONDS] [--host-files] -- program [argument...]\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    say("a test program runs in a root of its own, which takes root to make: run the suite as root");
    return skipCode;
  }
  std::string mark = std::to_string(::getpid());
  if (const char* outer = std::getenv("TAVRION_ROOT_OUTER"); outer && *outer) mark = std::string(outer) + "x" + mark;
  std::string scratch;
  if (!o.hostFiles) {
    char tmpl[] = "/tmp/tavrion-root-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      say(lastError("mkdtemp"));
      return 1;
    }
    scratch = tmpl;
  }
  // The program's cgroup: this process goes in, so that the namespace's
  // first process starts there, and comes out again.
  Cgroup cg = makeCgroup();
  const std::string self = std::to_string(::getpid());
  if (!cg.dir.empty() && !writeFile(cg.dir + "/cgroup.procs", self)) {
    ::rmdir(cg.dir.c_str());
    cg.dir.clear();
  }
  auto cleanup = [&] {
    if (!scratch.empty()) ::rmdir(scratch.c_str());
    if (cg.dir.empty()) return;
    // What the program made in its cgroup goes too, once its last process
    // is gone from it.
    for (int i = 0; i < 200 && !removeCgroup(cg.dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::access(cg.dir.c_str(), F_OK) == 0) say(lastError("cannot remove the program's cgroup " + cg.dir));
  };
  if (::unshare(CLONE_NEWPID) != 0) {
    say(lastError("a process namespace"));
    if (!cg.dir.empty()) writeFile(cg.home + "/cgroup.procs", self);
    cleanup();
    return skipCode;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    say(lastError("pipe"));
    cleanup();
    return 1;
  }
  initPid = ::fork();
  if (initPid < 0) {
    say(lastError("fork"));
    cleanup();
    return 1;
  }
  if (initPid == 0) {
    ::close(report[0]);
    init(o, scratch, cg, mark, report[1]);
  }
  ::close(report[1]);
  if (!cg.dir.empty() && !writeFile(cg.home + "/cgroup.procs", self)) say(lastError("leaving the program's cgroup"));
  struct sigaction sa {};
  sa.sa_handler = forward;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  int st = 0;
  while (::waitpid(initPid, &st, 0) < 0 && errno == EINTR) {
  }
  cleanup();
  int status = 0;
  if (::read(report[0], &status, sizeof status) != sizeof status) return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  if (status == -1) return 124;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by a signal: so is this program, without a core of its own.
  int sig = WTERMSIG(status);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return 128 + sig;
}
