// tavrion-test-root: runs a test program in a root of its own, so that
// nothing the program or anything it starts writes outside the folders
// bound in on purpose can reach this host, and nothing it starts outlives
// it.
//
//   tavrion-test-root [--timeout=SECONDS] [--pid-only] -- program [argument...]
//
// The program runs in new mount and process namespaces. Its root is this
// host's laid under overlays whose changes stay in a tmpfs of its own
// (tests/support/overlay_root.sh: every file system the host mounts, /etc a
// copy in memory, /quillbar and /tavrion empty), with the host's own /dev,
// /sys and /tmp and this tree's source and build folders bound in as they
// are (the private database server's files, the programs under test), and
// a /proc of its own. With --pid-only the root stays as it is: for a
// script that lays roots of its own.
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
// TAVRION_PRIVATE_ROOT set (to this launcher's process number, unique among
// the programs running at once on the host, or in the process namespace of
// a --pid-only run). Exits 77 (TAVRION_TEST_SKIP_CODE) where the namespaces
// cannot be made (not root, a container that forbids them).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int skipCode = TAVRION_TEST_SKIP_CODE;
constexpr int graceSeconds = 15;

struct Options {
  long timeout = 0;
  bool pidOnly = false;
  std::vector<std::string> argv;
};

void say(const std::string& line) {
  std::string s = "tavrion-test-root: " + line + "\n";
  (void)!::write(2, s.data(), s.size());
}

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The first line of a file of /proc, or of a command line its words.
std::string procFile(const std::string& path, bool words = false) {
  std::ifstream in(path, std::ios::binary);
  std::string s(std::istreambuf_iterator<char>(in), {});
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
    std::string stat = procFile(dir + "/stat");
    std::string state, ppid;
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 4 < stat.size()) {
      state = stat.substr(close + 2, 1);
      ppid = stat.substr(close + 4, stat.find(' ', close + 4) - close - 4);
    }
    std::string wchan = procFile(dir + "/wchan");
    out.push_back(std::string(e->d_name) + " (parent " + ppid + ", " + state + (wchan.empty() || wchan == "0" ? "" : " in " + wchan) +
                  ") " + procFile(dir + "/cmdline", true));
  }
  ::closedir(d);
  return out;
}

// The root, laid by the shell function the scripts share.
bool layRoot(const std::string& scratch) {
  static const char* script =
      "set -e\n"
      ". \"$1\"\n"
      "scratch=$2\n"
      "shift 2\n"
      "mount -t tmpfs -o mode=0700 tmpfs \"$scratch\"\n"
      "mkdir \"$scratch/root\"\n"
      "overlay_root --stack \"$scratch\" \"$scratch/root\" /dev /sys /tmp \"$@\"\n"
      // The host's /proc, bound by overlay_root, gives way to this
      // namespace's own.
      "umount -R \"$scratch/root/proc\"\n"
      "mount -t proc -o nosuid,nodev,noexec proc \"$scratch/root/proc\"\n";
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", TAVRION_SOURCE_DIR "/tests/support/overlay_root.sh",
                                scratch};
  // This tree's source and build folders: a build folder outside the
  // source folder is bound too.
  argv.push_back(TAVRION_SOURCE_DIR);
  const std::string build = TAVRION_BINARY_DIR;
  if (build.rfind(std::string(TAVRION_SOURCE_DIR) + "/", 0) != 0) argv.push_back(build);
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
[[noreturn]] void init(const Options& o, const std::string& scratch, pid_t launcher, int report) {
  // Ends with the launcher, even one gone before this line (its end of the
  // report pipe then is closed).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{report, POLLOUT, 0};
  if (::poll(&alive, 1, 0) != 1 || (alive.revents & POLLERR)) ::_exit(1);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say(lastError("a mount namespace"));
    ::_exit(skipCode);
  }
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
  if (o.pidOnly) {
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      say(lastError("a /proc of its own"));
      ::_exit(1);
    }
  } else {
    if (!layRoot(scratch)) {
      say("the root of the test program could not be laid (above: why)");
      ::_exit(1);
    }
    const std::string root = scratch + "/root";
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

  std::vector<char*> a;
  for (const auto& s : o.argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const std::string mark = std::to_string(launcher);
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
    // --pid-only starts test programs that lay theirs.
    if (!o.pidOnly) ::setenv("TAVRION_PRIVATE_ROOT", mark.c_str(), 1);
    ::execvp(a[0], a.data());
    say(lastError(std::string("cannot run ") + a[0]));
    ::_exit(127);
  }

  const std::time_t started = std::time(nullptr);
  std::time_t deadline = o.timeout > 0 ? started + o.timeout : 0;
  bool timedOut = false, killed = false;
  int status = 0;
  for (bool running = true; running;) {
    siginfo_t info;
    int sig;
    if (deadline) {
      std::time_t now = std::time(nullptr);
      timespec left{std::max<std::time_t>(deadline - now, 0), 0};
      sig = sigtimedwait(&handled, &info, &left);
    } else {
      sig = sigwaitinfo(&handled, &info);
    }
    if (sig < 0 && errno == EAGAIN) {
      if (!timedOut) {
        timedOut = true;
        say(o.argv[0] + " ran past its bound of " + std::to_string(o.timeout) +
            " s: ending it. Its processes, and what each waits in:");
        for (const auto& p : processes()) say("  " + p);
        ::kill(program, SIGTERM);
        deadline = std::time(nullptr) + graceSeconds;
      } else if (!killed) {
        killed = true;
        say(o.argv[0] + " did not end within " + std::to_string(graceSeconds) + " s of SIGTERM: SIGKILL to all");
        ::kill(-1, SIGKILL);
        deadline = 0;
      }
      continue;
    }
    if (sig == SIGCHLD) {
      for (;;) {
        int st = 0;
        pid_t p = ::waitpid(-1, &st, WNOHANG);
        if (p <= 0) break;
        if (p == program) {
          status = st;
          running = false;
        }
      }
    } else if (sig > 0) {
      ::kill(program, sig);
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
    } else if (a == "--pid-only") {
      o.pidOnly = true;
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
    std::fprintf(stderr, "usage: %s [--timeout=SECONDS] [--pid-only] -- program [argument...]\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    say("a test program runs in a root of its own, which takes root to make: run the suite as root");
    return skipCode;
  }
  std::string scratch;
  if (!o.pidOnly) {
    char tmpl[] = "/tmp/tavrion-root-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      say(lastError("mkdtemp"));
      return 1;
    }
    scratch = tmpl;
  }
  auto cleanup = [&] {
    if (!scratch.empty()) ::rmdir(scratch.c_str());
  };
  if (::unshare(CLONE_NEWPID) != 0) {
    say(lastError("a process namespace"));
    cleanup();
    return skipCode;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    say(lastError("pipe"));
    cleanup();
    return 1;
  }
  const pid_t self = ::getpid();
  initPid = ::fork();
  if (initPid < 0) {
    say(lastError("fork"));
    cleanup();
    return 1;
  }
  if (initPid == 0) {
    ::close(report[0]);
    init(o, scratch, self, report[1]);
  }
  ::close(report[1]);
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
