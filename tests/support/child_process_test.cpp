// The guard of a forked child: its group is signalled while its number is
// still its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "child_process.hpp"
#include "support.hpp"

namespace child_process_test {

// Every kill(2) of this program to the group of `watchedGroup`, told
// apart by whether its leader was still unreaped when it was sent: once
// reaped, its number may name another process's group.
std::atomic<pid_t> watchedGroup{0};
std::atomic<int> whileUnreaped{0}, afterReaped{0};

}  // namespace child_process_test

// In place of the C library's, for this program only: it looks, then
// sends.
extern "C" int kill(pid_t pid, int sig) {
  using namespace child_process_test;
  if (pid < 0 && -pid == watchedGroup.load()) {
    siginfo_t info{};
    bool unreaped = ::waitid(P_PID, static_cast<id_t>(-pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    ++(unreaped ? whileUnreaped : afterReaped);
  }
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace child_process_test {

using testing_support::ChildProcess;

// A child that has ended (not yet reaped) and one that runs with a process
// of its own in its group: the group is signalled before the child is
// reaped, and nothing of the group is left.
TEST(ChildProcess, EndSignalsTheGroupBeforeReaping) {
  for (bool endedFirst : {true, false}) {
    SCOPED_TRACE(endedFirst ? "ended before" : "running");
    whileUnreaped = 0;
    afterReaped = 0;
    auto c = ChildProcess::Fork([endedFirst] {
      if (endedFirst) ::_exit(0);
      if (::fork() == 0) ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    });
    const pid_t pid = c.pid();
    if (endedFirst) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    } else {
      // Both processes of the group are there.
      const std::string p = std::to_string(pid);
      ASSERT_TRUE(testing_support::waitFor(
          [&] { return !testing_support::ReadFile("/proc/" + p + "/task/" + p + "/children").empty(); }));
    }
    watchedGroup = pid;
    c.end();
    watchedGroup = 0;
    EXPECT_FALSE(c.running());
    EXPECT_EQ(whileUnreaped.load(), 1);
    EXPECT_EQ(afterReaped.load(), 0);
    // The group is gone (its last member reaped by the namespace's first
    // process).
    EXPECT_TRUE(testing_support::waitFor([&] { return ::syscall(SYS_kill, -pid, 0) != 0 && errno == ESRCH; }));
  }
}

}  // namespace child_process_test
