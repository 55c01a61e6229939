#include "core/cut/cut.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace cut {

namespace {

sigset_t deferred() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

thread_local int depth = 0;
thread_local sigset_t saved;

#ifdef CUT_POINTS_ENABLED
// The armed place, read once at start; a run arms at most one.
struct Armed {
  std::string name;
  long nth = 1;
  int sig = SIGKILL;
  std::string mark;
  std::atomic<long> seen{0};
};
Armed* armed = nullptr;

int signalNamed(const std::string& s) {
  if (s == "KILL") return SIGKILL;
  if (s == "TERM") return SIGTERM;
  if (s == "HUP") return SIGHUP;
  if (s == "INT") return SIGINT;
  return 0;
}
#endif

}  // namespace

bool Enabled() {
#ifdef CUT_POINTS_ENABLED
  return true;
#else
  return false;
#endif
}

void Arm(const char* variable) {
#ifdef CUT_POINTS_ENABLED
  const char* v = std::getenv(variable);
  if (!v || !*v) return;
  std::string spec = v;
  auto* a = new Armed;
  if (auto colon = spec.rfind(':'); colon != std::string::npos) {
    a->sig = signalNamed(spec.substr(colon + 1));
    spec.resize(colon);
  }
  if (auto at = spec.rfind('@'); at != std::string::npos) {
    a->nth = std::strtol(spec.c_str() + at + 1, nullptr, 10);
    spec.resize(at);
  }
  if (a->sig == 0 || a->nth < 1 || spec.empty()) {
    // A test that names a place wrongly must not pass as a run that was
    // never cut there.
    const char msg[] = "cut: the place to end at is not understood\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::_Exit(125);
  }
  a->name = spec;
  std::string markVar = std::string(variable) + "_MARK";
  if (const char* m = std::getenv(markVar.c_str())) a->mark = m;
  armed = a;
#else
  (void)variable;
#endif
}

void Point(const char* name) {
#ifdef CUT_POINTS_ENABLED
  if (!armed || armed->name != name) return;
  if (armed->seen.fetch_add(1) + 1 != armed->nth) return;
  if (!armed->mark.empty()) {
    int fd = ::open(armed->mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = armed->name + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  // To the whole process, as a signal from outside comes: a thread that
  // defers it keeps going, and SIGKILL ends every thread at once.
  ::kill(::getpid(), armed->sig);
#else
  (void)name;
#endif
}

Shield::Shield() : outer_(depth++ == 0) {
  if (!outer_) return;
  sigset_t s = deferred();
  ::pthread_sigmask(SIG_BLOCK, &s, &saved);
}

int Shield::Take() {
  sigset_t pending;
  sigpending(&pending);
  int first = 0;
  // Every kind that came is taken off (pending for the process or for this
  // thread, only one of each kind is ever held): the run ends once.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    if (!sigismember(&pending, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    timespec zero{};
    while (sigtimedwait(&one, nullptr, &zero) == sig) {
    }
    if (!first) first = sig;
  }
  return first;
}

int Pending() {
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGTERM, SIGHUP, SIGINT})
    if (sigismember(&pending, sig)) return sig;
  return 0;
}

Shield::~Shield() {
  --depth;
  if (!outer_) return;
  // Unblocking delivers what is still pending: the run ends as the signal
  // would have ended it, the step behind it whole.
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGKILL: return "SIGKILL";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace cut
