#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/proc/proc.hpp"

TEST(Proc, ArgumentsInputEnvironment) {
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "read a; echo \"$a|$1|$FOO|${HOME-unset}\"; echo err >&2; exit 3", "sh", "x y;$(id)"};
  s.input = "line\n";
  s.env = proc::Env({"FOO=bar"});
  auto r = proc::Run(s);
  EXPECT_EQ(r.out, "line|x y;$(id)|bar|unset\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(Proc, DeadlineKillsTheProcessGroup) {
  proc::Spec s;
  // The grandchild holds the pipe open; the deadline must end it too.
  s.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
  s.timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Proc, OutputCapKeepsReading) {
  proc::Spec s;
  // 4 MiB through a pipe: a runner that stopped reading at the cap would
  // leave the child blocked until the deadline.
  s.argv = {"/bin/sh", "-c", "head -c 4194304 /dev/zero; echo done >&2"};
  s.stdoutCap = 1000;
  s.timeout = std::chrono::seconds(20);
  auto r = proc::Run(s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.stdoutTruncated);
  EXPECT_EQ(r.err, "done\n");
}

TEST(Proc, MissingProgram) {
  proc::Spec s;
  s.argv = {"/nonexistent/program"};
  EXPECT_THROW(proc::Run(s), proc::StartError);
}

#include "core/proc/host.hpp"

TEST(HostRunner, StreamsOutputAndNamesTheProgram) {
  proc::Call c;
  c.program = "sh";
  c.args = {"-c", "yes line | head -n 200000; echo oops >&2; exit 3"};
  std::size_t seen = 0;
  c.onOutput = [&](std::string_view chunk) { seen += chunk.size(); };
  proc::Ran r = proc::RunHost(c);
  EXPECT_EQ(seen, 200000u * 5);
  EXPECT_EQ(r.out, "oops\n");  // only standard error is kept
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_EQ(r.exitCode, 3);

  c = proc::Call{};
  c.program = "sh";
  c.args = {"-c", "echo \"$0\""};
  EXPECT_EQ(proc::RunHost(c).out, "sh\n");

  c.program = "tavrion-no-such-program";
  r = proc::RunHost(c);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "exec: \"tavrion-no-such-program\": executable file not found in $PATH");
}

// A descriptor the caller opened is the child's standard input, and stays
// the caller's.
TEST(HostRunner, StandardInputFromTheCallersDescriptor) {
  char path[] = "/tmp/tavrion-stdin-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "one\ntwo\n", 8), 8);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  proc::Call c;
  c.program = "tail";
  c.args = {"-n", "1"};
  c.stdinFd = fd;
  proc::Ran r = proc::RunHost(c);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "two\n");
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open, and still the caller's alone
  ::close(fd);
}

// Each way a child could hold the runner past its deadline.
TEST(Proc, DeadlineCoversTheWholeCall) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      // Its output closed, the child goes on: the wait for its end is timed too.
      {"closed output", "exec >/dev/null 2>&1 </dev/null; sleep 30"},
      // A grandchild in a session of its own holds the pipe after the kill.
      {"escaped grandchild", "setsid sleep 30 & sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Spec s;
    s.argv = {"/bin/sh", "-c", c.script};
    s.timeout = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    auto r = proc::Run(s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

TEST(Proc, NestedRunStaysInTheCallersGroup) {
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "cut -d\" \" -f5 /proc/$$/stat"};
  s.ownGroup = false;
  auto r = proc::Run(s);
  EXPECT_EQ(std::stol(r.out), static_cast<long>(::getpgrp())) << r.out;
  s.ownGroup = true;
  r = proc::Run(s);
  EXPECT_NE(std::stol(r.out), static_cast<long>(::getpgrp())) << r.out;
}

TEST(Proc, Cancel) {
  proc::Canceller cancel;
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
  s.cancel = &cancel;
  auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  auto r = proc::Run(s);
  other.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Cancelled before it starts: it ends at once.
  r = proc::Run(s);
  EXPECT_TRUE(r.cancelled);
}
