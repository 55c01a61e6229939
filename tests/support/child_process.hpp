// A process a test forked, ended with the test whatever way the test
// leaves it: an assertion that returns, an exception, the end of a fixture.
// The guard kills the child's process group and the child, and reaps it;
// a child of the program's main thread also dies with the program, however
// it ends (PR_SET_PDEATHSIG: the signal comes when the thread that forked
// goes, which for another thread may be before its test ends), and
// whatever is left when the test program ends goes with the program's
// process namespace (tavrion-test-root).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { end(); }
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      end();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks. The child leads a process group of its own, so that a test may
  // stop it (SIGSTOP) and nothing wakes it: the kernel sends SIGHUP and
  // SIGCONT to a group it finds orphaned with a stopped member, which a
  // group shared with whatever runs the suite can become; and the end of
  // the guard ends the whole group. Then it runs `body`, which ends in exec
  // or _exit (a return is _exit(127)). The test program has threads: `body`
  // makes only the calls a signal handler may (no allocation), so argument
  // lists are made before. Throws when fork fails.
  template <typename F>
  static ChildProcess Fork(F&& body) {
    const pid_t parent = ::getpid();
    const bool mainThread = ::gettid() == parent;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::setpgid(0, 0);
      if (mainThread && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(126);
      body();
      ::_exit(127);
    }
    // On both sides: the group is there whichever of the two runs first.
    ::setpgid(pid, pid);
    return Adopt(pid);
  }
  // A peer the test starts and ends (a cron, a fail2ban in namespaces of
  // their own): a process group of its own, nothing on its standard input,
  // its output and errors to `log`. Not running when it could not start.
  static ChildProcess Spawn(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return Adopt(pid);
  }
  // A child started otherwise (posix_spawn), now guarded.
  static ChildProcess Adopt(pid_t pid) {
    ChildProcess c;
    c.pid_ = pid;
    return c;
  }

  pid_t pid() const { return pid_; }
  // Not yet reaped.
  bool running() const { return pid_ > 0; }
  // Not yet ended: one that ended is reaped here.
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  // To the child alone.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Its end: the wait status, once reaped.
  int wait() {
    int st = 0;
    while (pid_ > 0 && ::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }
  // The wait status once it ended within `limit`; nothing, and still
  // running, otherwise.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (pid_ <= 0) return std::nullopt;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Kills its process group and itself (stopped or not) and reaps it. One
  // its caller reaped already (by its number) is left alone: the number may
  // be another process's by now.
  void end() {
    if (pid_ <= 0) return;
    // Not reaped yet, even when it has ended: until it is, its number is
    // its own and names its group, not one another process made since.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      pid_ = -1;
      return;
    }
    // What it left in its group goes too, then it does.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// Exit code of a wait status: the code, or -1 for a child a signal ended.
inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace testing_support
