#include "core/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result Run(const Spec& spec) {
  if (spec.argv.empty()) throw StartError("no program given");
  // A child that closes its input early must not end us with SIGPIPE.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  Fd inR, inW, outR, outW, errR, errW;
  makePipe(inR, inW);
  makePipe(outR, outW);
  if (spec.keepStderr) makePipe(errR, errW);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  if (spec.keepStderr) posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a deadline can end everything it started; and
  // the default signal dispositions and mask, whatever the caller set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = cstrings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = cstrings(*spec.env);
  pid_t pid;
  const std::string& program = spec.path.empty() ? spec.argv[0] : spec.path;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw StartError("starting " + program + ": " + std::strerror(rc));
  inR.reset();
  outW.reset();
  errW.reset();

  Result res;
  ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  std::size_t inPos = 0;
  std::string fed;  // the piece of `inputFrom` being written
  if (spec.input.empty() && !spec.inputFrom) inW.reset();

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  bool killed = false;
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outR.fd >= 0) { iOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { iErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0) { iIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
    int wait = -1;
    if (spec.timeout.count() > 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int got = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) {
      res.timedOut = true;
      killed = true;
      ::kill(-pid, SIGKILL);
      inW.reset();
      continue;
    }
    if (iIn >= 0 && spec.inputFrom && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (inPos == fed.size()) {
        fed.resize(sizeof buf);
        try {
          fed.resize(spec.inputFrom(fed.data(), fed.size()));
        } catch (const std::exception& e) {
          res.inputError = e.what();
          fed.clear();
          ::kill(-pid, SIGKILL);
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace proc
