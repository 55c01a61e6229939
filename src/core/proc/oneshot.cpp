#include "core/proc/oneshot.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "core/proc/spawn.hpp"

namespace proc {

namespace {

std::atomic<bool> oneShot{false};

// A child being run: its number, negative when it stays in our process
// group (only it is ended then, never our own group). 0: a free slot.
constexpr int childSlots = 256;
std::atomic<long> children[childSlots];

struct Step {
  std::atomic<bool> used{false};
  std::atomic<OnSignalEnd::Fn> fn{nullptr};
  std::atomic<void*> arg{nullptr};
};
constexpr int stepSlots = 16;
Step steps[stepSlots];

constexpr int endingSignals[] = {SIGHUP, SIGTERM, SIGINT};

void onEndingSignal(int sig) {
  EndChildren();
  for (int i = stepSlots - 1; i >= 0; --i) {
    OnSignalEnd::Fn fn = steps[i].fn.load(std::memory_order_acquire);
    if (fn) fn(sig, steps[i].arg.load(std::memory_order_acquire));
  }
  // Then the signal's own end, as if no handler had been there: the run's
  // parent sees it ended by `sig`.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

}  // namespace

void SetOneShot() {
  if (oneShot.exchange(true)) return;
  struct sigaction act {};
  act.sa_handler = onEndingSignal;
  // The other two wait while one ends the run: its steps run once.
  sigemptyset(&act.sa_mask);
  for (int s : endingSignals) sigaddset(&act.sa_mask, s);
  for (int s : endingSignals) {
    struct sigaction was {};
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) ::sigaction(s, &act, nullptr);
  }
}

bool OneShot() { return oneShot.load(std::memory_order_relaxed); }

int Track(pid_t pid, bool group) {
  long want = group ? static_cast<long>(pid) : -static_cast<long>(pid);
  for (int i = 0; i < childSlots; ++i) {
    long free = 0;
    if (children[i].compare_exchange_strong(free, want)) return i;
  }
  return -1;
}

void Untrack(int slot) {
  if (slot >= 0) children[slot].store(0);
}

void EndChildren() {
  int saved = errno;
  for (auto& c : children) {
    long v = c.load();
    if (v > 0) ::kill(static_cast<pid_t>(-v), SIGKILL);
    if (v != 0) ::kill(static_cast<pid_t>(v > 0 ? v : -v), SIGKILL);
  }
  errno = saved;
}

OnSignalEnd::OnSignalEnd(Fn fn, void* arg) : slot_(-1) {
  for (int i = 0; i < stepSlots; ++i) {
    if (steps[i].used.exchange(true)) continue;
    // The argument first: a step whose function is set is whole.
    steps[i].arg.store(arg, std::memory_order_release);
    steps[i].fn.store(fn, std::memory_order_release);
    slot_ = i;
    return;
  }
  // Never dropped unsaid: the step is what keeps the run's promise.
  throw std::length_error("more steps for the signal path than it holds");
}

OnSignalEnd::~OnSignalEnd() {
  if (slot_ < 0) return;
  steps[slot_].fn.store(nullptr, std::memory_order_release);
  steps[slot_].arg.store(nullptr, std::memory_order_release);
  steps[slot_].used.store(false);
}

}  // namespace proc
