#include "core/proc/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/proc/oneshot.hpp"

namespace proc {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

// The child shares our memory until it execs (as posix_spawn's does), so
// that starting it copies no page tables. What it runs is plain system
// calls: no allocation, no lock, nothing of the sanitizers', whose state is
// the parent thread's.
#define TAV_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

struct ChildArgs {
  const Launch* launch;
  pid_t parent;
  int deathSignal;
  volatile int err;  // why it did not start, written by the child
};

// The kernel's form of a signal action (not the C library's).
struct KernelAction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

[[noreturn]] TAV_CHILD_CODE void childFail(ChildArgs* a) {
  a->err = errno ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

TAV_CHILD_CODE int childMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  const Launch& l = *a->launch;
  // Our handlers are code in memory the child shares: every signal gets
  // its default action before the mask lets any through.
  KernelAction dfl{};
  for (long sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  if (l.ownSession) {
    if (::syscall(SYS_setsid) < 0) childFail(a);
  } else if (l.ownGroup) {
    if (::syscall(SYS_setpgid, 0, 0) < 0) childFail(a);
  }
  if (a->deathSignal) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, a->deathSignal, 0, 0, 0) < 0) childFail(a);
    // A parent killed before that would send nothing: the child then has
    // another parent already, and goes.
    if (::syscall(SYS_getppid) != a->parent) ::syscall(SYS_exit_group, 127);
  }
  for (const Launch::Io& io : l.io) {
    if (io.open) {
      long fd = ::syscall(SYS_openat, AT_FDCWD, io.open, io.flags, 0);
      if (fd < 0) childFail(a);
      if (fd != io.to) {
        if (::syscall(SYS_dup3, fd, io.to, 0) < 0) childFail(a);
        ::syscall(SYS_close, fd);
      }
    } else if (io.from == io.to) {
      // Already in place: only its close-on-exec mark goes.
      if (::syscall(SYS_fcntl, io.to, F_SETFD, 0) < 0) childFail(a);
    } else if (::syscall(SYS_dup3, io.from, io.to, 0) < 0) {
      childFail(a);
    }
  }
  // Nothing of ours beyond the standard three (the program's file, when it
  // runs from one, is closed by the exec itself).
  unsigned keep = l.programFd >= 3 ? static_cast<unsigned>(l.programFd) : 0;
  bool closed = keep ? ::syscall(SYS_close_range, 3, keep - 1, 0) == 0 &&
                           ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0
                     : ::syscall(SYS_close_range, 3, ~0U, 0) == 0;
  if (!closed) {
    rlimit rl{};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &rl);
    unsigned long top = rl.rlim_cur > (1UL << 20) ? (1UL << 20) : rl.rlim_cur;
    for (unsigned long fd = 3; fd < top; ++fd)
      if (fd != keep) ::syscall(SYS_close, fd);
  }
  if (l.dir && ::syscall(SYS_chdir, l.dir) < 0) childFail(a);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (l.programFd >= 0) ::syscall(SYS_execveat, l.programFd, "", l.argv, l.envp, AT_EMPTY_PATH);
  else ::syscall(SYS_execve, l.path, l.argv, l.envp);
  childFail(a);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes every clone for a fork and marks its state, which a
// child of CLONE_VM shares, as a forked child's: the parent could then start
// no thread. The C library's own clone, past that interceptor (the child
// runs no code the sanitizer sees).
using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFn cloneCall() {
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* f = libc ? ::dlsym(libc, "clone") : nullptr;
    return f ? reinterpret_cast<CloneFn>(f) : &::clone;
  }();
  return fn;
}
#else
constexpr auto cloneCall() { return &::clone; }
#endif

}  // namespace

int Spawn(const Launch& l, pid_t* pid, int* tracked) {
  constexpr std::size_t stackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  ChildArgs a{&l, ::getpid(), OneShot() || l.endsWithUs ? SIGKILL : 0, 0};
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The parent waits here until the child has exec'd or failed.
  pid_t child = cloneCall()(childMain, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  int cloneErr = errno;
  *tracked = child > 0 && a.err == 0 ? Track(child, l.ownGroup || l.ownSession) : -1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, stackSize);
  if (child < 0) return cloneErr;
  if (a.err != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return a.err;
  }
  *pid = child;
  return 0;
}

}  // namespace proc
