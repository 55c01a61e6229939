#include "core/proc/proc.hpp"

#include "core/proc/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace proc {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno));
  r.fd = p[0];
  w.fd = p[1];
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none.
int pidfdOf(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw StartError(std::string("eventfd: ") + std::strerror(errno));
}

Canceller::Canceller(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // Never read: the signal stays pending, the descriptor readable.
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) throw StartError(std::string("signalfd: ") + std::strerror(errno));
}

Canceller::~Canceller() { ::close(fd_); }

void Canceller::cancel() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result Run(const Spec& spec) {
  if (spec.argv.empty()) throw StartError("no program given");
  Fd inR, inW, outR, outW, errR, errW;
  if (spec.stdinFd < 0) makePipe(inR, inW);
  makePipe(outR, outW);
  if (spec.keepStderr) makePipe(errR, errW);

  Launch l;
  l.io.push_back({0, spec.stdinFd >= 0 ? spec.stdinFd : inR.fd});
  l.io.push_back({1, outW.fd});
  if (spec.mergeStderr) l.io.push_back({2, outW.fd});
  else if (spec.keepStderr) l.io.push_back({2, errW.fd});
  else l.io.push_back({2, -1, "/dev/null", O_WRONLY});
  if (!spec.dir.empty()) l.dir = spec.dir.c_str();
  // Its own process group, so a deadline can end everything it started.
  l.ownGroup = spec.ownGroup;
  l.endsWithUs = spec.endsWithUs;

  auto argv = cStrings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = cStrings(*spec.env);
  const std::string& program = spec.path.empty() ? spec.argv[0] : spec.path;
  l.path = program.c_str();
  l.programFd = spec.programFd;
  l.argv = argv.data();
  l.envp = spec.env ? envp.data() : environ;
  pid_t pid;
  int tracked = -1;
  int rc = Spawn(l, &pid, &tracked);
  if (rc != 0) throw StartError("starting " + program + ": " + std::strerror(rc));
  // Known to the signal path of a one-shot run until it is reaped; ended
  // and reaped here whatever way the call is left (a callback that throws).
  struct Reaper {
    pid_t pid;
    bool group;
    int tracked;
    int status = 0;
    bool reaped = false;
    void reap() {
      Untrack(tracked);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    ~Reaper() {
      if (reaped) return;
      if (group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap();
    }
  } reaper{pid, spec.ownGroup, tracked};
  inR.reset();
  outW.reset();
  errW.reset();

  Result res;
  if (inW.fd >= 0) ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  std::size_t inPos = 0;
  std::string fed;  // the piece of `inputFrom` being written
  if (spec.input.empty() && !spec.inputFrom) inW.reset();

  using steady = std::chrono::steady_clock;
  auto deadline = steady::now() + spec.timeout;
  bool limited = spec.timeout.count() > 0;
  bool terminated = false;  // SIGTERM sent at the deadline, the grace running
  auto lastOut = steady::now();
  Fd ended;
  ended.fd = pidfdOf(pid);
  bool exited = false;
  auto kill = [&] {
    if (spec.ownGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  char buf[65536];
  // Until the child has ended and its pipes are closed (by it and by any
  // descendant that holds them), or the deadline or a cancel comes first.
  while (outR.fd >= 0 || errR.fd >= 0 || (!exited && ended.fd >= 0)) {
    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iEnd = -1, iCancel = -1;
    if (outR.fd >= 0) { iOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { iErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0) { iIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
    if (!exited && ended.fd >= 0) { iEnd = n; fds[n++] = {ended.fd, POLLIN, 0}; }
    if (spec.cancel) { iCancel = n; fds[n++] = {spec.cancel->fd(), POLLIN, 0}; }
    int wait = -1;
    auto now = steady::now();
    auto waitUntil = [&](steady::time_point t) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
      int ms = left < 0 ? 0 : left > 86400000 ? 86400000 : static_cast<int>(left);
      if (wait < 0 || ms < wait) wait = ms;
    };
    if (limited) waitUntil(deadline);
    if (spec.quiet.count() > 0 && !terminated) waitUntil(lastOut + spec.quiet);
    int got = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (got < 0) {
      if (errno == EINTR) continue;
      kill();
      break;
    }
    if (got == 0) {
      now = steady::now();
      if (limited && now >= deadline) {
        res.timedOut = true;
        if (spec.grace.count() > 0 && !terminated) {
          // The child alone: it ends what it started itself.
          terminated = true;
          ::kill(pid, SIGTERM);
          deadline = now + spec.grace;
          continue;
        }
        kill();
        break;
      }
      if (spec.quiet.count() > 0 && !terminated && now >= lastOut + spec.quiet) {
        res.quiet = true;
        kill();
        break;
      }
      continue;
    }
    if (iCancel >= 0 && (fds[iCancel].revents & POLLIN)) {
      res.cancelled = true;
      kill();
      break;
    }
    if (iEnd >= 0 && (fds[iEnd].revents & POLLIN)) exited = true;
    if (iIn >= 0 && spec.inputFrom && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (inPos == fed.size()) {
        fed.resize(sizeof buf);
        try {
          fed.resize(spec.inputFrom(fed.data(), fed.size()));
        } catch (const std::exception& e) {
          res.inputError = e.what();
          fed.clear();
          kill();
        }
        inPos = 0;
      }
      ssize_t w = fed.empty() ? 0 : ::write(inW.fd, fed.data() + inPos, fed.size() - inPos);
      if (w > 0) inPos += static_cast<std::size_t>(w);
      if (fed.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) inW.reset();
    } else if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inW.fd, spec.input.data() + inPos, spec.input.size() - inPos);
      if (w > 0) inPos += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inPos == spec.input.size()) inW.reset();
    }
    auto drain = [&](int idx, Fd& fd, std::string& into, std::size_t cap, bool* truncated) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) return;
      if (r <= 0) {
        fd.reset();
        return;
      }
      if (&into == &res.out) lastOut = steady::now();
      if (&into == &res.out && spec.onStdout) {
        spec.onStdout(std::string_view(buf, static_cast<std::size_t>(r)));
        return;
      }
      std::size_t room = cap > into.size() ? cap - into.size() : 0;
      std::size_t take = static_cast<std::size_t>(r) < room ? static_cast<std::size_t>(r) : room;
      into.append(buf, take);
      if (take < static_cast<std::size_t>(r) && truncated) *truncated = true;
    };
    drain(iOut, outR, res.out, spec.stdoutCap, &res.stdoutTruncated);
    drain(iErr, errR, res.err, spec.stderrCap, nullptr);
  }
  inW.reset();
  outR.reset();
  errR.reset();
  // Killed or ended: the wait is short either way.
  reaper.reap();
  int status = reaper.status;
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

std::string Output(const Result& r) {
  std::string all = r.out + r.err;
  std::size_t b = all.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  std::size_t e = all.find_last_not_of(" \t\r\n\v\f");
  return all.substr(b, e - b + 1);
}

}  // namespace proc
