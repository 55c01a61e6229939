#include <gtest/gtest.h>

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
