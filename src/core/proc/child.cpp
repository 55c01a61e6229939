#include "core/proc/child.hpp"

#include "core/proc/host.hpp"
#include "core/proc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// This C library's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace proc {

namespace {

// waitid's selector for a pidfd (Linux 5.4), not yet named by the C library.
constexpr auto byPidfd = static_cast<idtype_t>(3);

void stream(Launch& l, int fd, int target) {
  if (fd >= 0) l.io.push_back({target, fd});
  else l.io.push_back({target, -1, "/dev/null", O_RDWR});
}

}  // namespace

std::unique_ptr<Child> Child::Start(const ChildSpec& spec) {
  if (spec.argv.empty()) throw StartError("no program given");
  Launch l;
  if (!spec.tty.empty()) {
    // Opened after setsid by the session leader without O_NOCTTY: the
    // terminal becomes its controlling terminal.
    l.io.push_back({0, -1, spec.tty.c_str(), O_RDWR});
    l.io.push_back({1, 0});
    l.io.push_back({2, 0});
  } else {
    stream(l, spec.in, 0);
    stream(l, spec.out, 1);
    stream(l, spec.err, 2);
  }
  l.ownSession = true;

  // A name is looked up on the search path, as a shell would.
  std::string program = LookPath(spec.argv[0]);
  if (program.empty()) throw StartError("starting " + spec.argv[0] + ": " + std::strerror(ENOENT));
  auto argv = cStrings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = cStrings(*spec.env);
  l.path = program.c_str();
  l.argv = argv.data();
  l.envp = spec.env ? envp.data() : environ;
  pid_t pid;
  int tracked = -1;
  int rc = Spawn(l, &pid, &tracked);
  if (rc != 0) throw StartError("starting " + spec.argv[0] + ": " + std::strerror(rc));
  // Nobody else reaps our children, so the number still names this child.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    Untrack(tracked);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw StartError(std::string("pidfd_open: ") + std::strerror(err));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Child>(new Child(pid, pidfd, tracked));
}

Child::~Child() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    }
  }
  wait();
  ::close(pidfd_);
}

int Child::wait() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reaped_) return status_;
  }
  // Wait for the end without reaping: while the child is a zombie its
  // number (and its process group's) cannot be taken by another process,
  // so `signal` stays safe until the reaping below, under the lock.
  siginfo_t si{};
  int rc;
  while ((rc = ::waitid(byPidfd, static_cast<id_t>(pidfd_), &si, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> l(mu_);
  if (reaped_) return status_;
  Untrack(tracked_);
  if (rc != 0) {
    status_ = 1;
  } else {
    siginfo_t done{};
    while (::waitid(byPidfd, static_cast<id_t>(pidfd_), &done, WEXITED) < 0 && errno == EINTR) {
    }
    status_ = si.si_code == CLD_EXITED ? si.si_status : -1;
  }
  reaped_ = true;
  return status_;
}

bool Child::signal(int sig) {
  std::lock_guard<std::mutex> l(mu_);
  if (reaped_) return false;
  ::kill(-pid_, sig);
  ::pidfd_send_signal(pidfd_, sig, nullptr, 0);
  return true;
}

}  // namespace proc
