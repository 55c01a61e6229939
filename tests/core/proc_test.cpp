#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/cut/cut.hpp"
#include "core/proc/child.hpp"
#include "core/proc/oneshot.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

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

// The child of a run that is killed goes with it: a program that may be
// ended at any step (SIGKILL at a deadline) leaves no dump or copy running.
TEST(Proc, AChildThatEndsWithUsGoesWhenTheRunIsKilled) {
  char dir[] = "/tmp/proc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pidFile = std::string(dir) + "/pid";
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    proc::Spec s;
    s.argv = {"/bin/sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 600", "sh", pidFile};
    s.endsWithUs = true;
    proc::Run(s);
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 3000 && child == 0; i++) {
    std::ifstream in(pidFile);
    if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
  };
  bool ended = false;
  for (int i = 0; i < 3000 && !(ended = gone()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the run that started it";
  std::filesystem::remove_all(dir);

  // Its streams, status and failures are those of any run.
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "read a; echo \"$a|$FOO\"; echo err >&2; exit 3"};
  s.input = "line\n";
  s.env = proc::Env({"FOO=bar"});
  s.endsWithUs = true;
  auto r = proc::Run(s);
  EXPECT_EQ(r.out, "line|bar\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  s.argv = {"/nonexistent/program"};
  EXPECT_THROW(proc::Run(s), proc::StartError);
}

// At the deadline the child first gets SIGTERM and the grace to end what
// it was doing and say so; one that does not end is killed after it.
TEST(Proc, DeadlineGivesAGraceAfterSigterm) {
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "trap 'echo stopping; kill $!; exit 3' TERM; echo begun; sleep 600 & wait"};
  s.timeout = std::chrono::seconds(2);
  s.grace = std::chrono::seconds(600);
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "begun\nstopping\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

  s.argv = {"/bin/sh", "-c", "trap '' TERM; echo begun; sleep 600"};
  s.timeout = std::chrono::milliseconds(300);
  s.grace = std::chrono::milliseconds(300);
  t0 = std::chrono::steady_clock::now();
  r = proc::Run(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// A child that reports its progress on standard output and stops
// reporting is ended with its group; one that keeps reporting is not.
TEST(Proc, SilenceOnStandardOutputEndsTheRun) {
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "echo moved; sleep 600 & sleep 600"};
  s.quiet = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(s);
  EXPECT_TRUE(r.quiet);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "moved\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

  s.argv = {"/bin/sh", "-c", "for i in 1 2 3 4 5; do echo $i; sleep 0.1; done"};
  s.quiet = std::chrono::seconds(30);
  r = proc::Run(s);
  EXPECT_FALSE(r.quiet);
  EXPECT_TRUE(r.ok());
}

// Under a step that defers SIGTERM, a run given a canceller on it ends
// when the signal comes, and leaves it pending for the step to take.
TEST(Proc, ACancellerOnSignalsEndsTheRunAndLeavesThemPending) {
  cut::Shield shield;
  proc::Canceller stop({SIGHUP, SIGTERM, SIGINT});
  ::raise(SIGTERM);
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", "sleep 600"};
  s.cancel = &stop;
  auto r = proc::Run(s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(cut::Pending(), SIGTERM);
  EXPECT_EQ(shield.Take(), SIGTERM);
  EXPECT_EQ(cut::Pending(), 0);
}

namespace oneshot_test {

// A run of its own (a forked process standing for a run of `tavrion`) that
// starts `script` through the runner, or from a thread that then ends, and
// waits for it. The script is given two FIFOs: it writes the number of the
// process to watch into the first.
struct Started {
  pid_t run = -1;
  pid_t watched = -1;
};

// What one writer wrote into the FIFO: a reader opened before any writer
// is woken only by data or by the writer's leaving.
std::string readFifo(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string got;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000 * testing_support::Slowdown) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

Started start(bool oneShot, bool fromThread, const std::string& script, const testing_support::TempDir& t,
          void (*step)(int, void*) = nullptr) {
  std::string a = t.file("fifo-a"), b = t.file("fifo-b");
  for (const std::string& f : {a, b, t.file("fifo-c")}) {
    ::unlink(f.c_str());
    ::mkfifo(f.c_str(), 0600);
  }
  static std::string mark;
  mark = t.file("step-ran");
  pid_t run = ::fork();
  if (run == 0) {
    // The signals' own actions, not the test program's handlers.
    for (int s : {SIGHUP, SIGTERM, SIGINT}) ::signal(s, SIG_DFL);
    if (oneShot) proc::SetOneShot();
    std::unique_ptr<proc::OnSignalEnd> hook;
    if (step) hook = std::make_unique<proc::OnSignalEnd>(step, &mark);
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", a, b};
    if (fromThread) {
      // The thread ends when the test says (a line in the third FIFO).
      std::unique_ptr<proc::Child> c;
      std::thread([&] {
        c = proc::Child::Start({argv, std::nullopt, "", -1, -1, -1});
        readFifo(t.file("fifo-c"));
      }).join();
      c->wait();
    } else {
      proc::Spec s;
      s.argv = argv;
      proc::Run(s);
    }
    std::_Exit(0);
  }
  Started r;
  r.run = run;
  r.watched = std::atoi(readFifo(a).c_str());
  return r;
}

// `pid` ends: the event itself is waited for, the bound only stops a
// failing test.
bool ends(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 30000 * testing_support::Slowdown);
  ::close(fd);
  return r > 0;
}

void writeMark(int, void* arg) {
  const auto* path = static_cast<const std::string*>(arg);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// A one-shot run ended any way a host ends one takes the host programs it
// started with it: SIGKILL through the child's death signal, the others
// through the signal path, which ends the child's whole process group (a
// grandchild too) and runs the run's own steps before the run ends by the
// signal.
TEST(OneShot, ChildrenEndWithTheRun) {
  struct Case {
    const char* name;
    int sig;
    const char* script;  // what it writes into $1 is the process watched
  } cases[] = {
      {"SIGKILL, the child", SIGKILL, "echo $$ > \"$1\"; exec sleep 1000"},
      {"SIGHUP, a grandchild", SIGHUP, "sleep 1000 & echo $! > \"$1\"; wait"},
      {"SIGTERM, a grandchild", SIGTERM, "sleep 1000 & echo $! > \"$1\"; wait"},
      {"SIGINT, a grandchild", SIGINT, "sleep 1000 & echo $! > \"$1\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir t;
    Started r = start(true, false, c.script, t, writeMark);
    ASSERT_GT(r.watched, 0);
    ::kill(r.run, c.sig);
    int status = 0;
    ::waitpid(r.run, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    bool gone = ends(r.watched);
    EXPECT_TRUE(gone) << "the run's child " << r.watched << " outlived it";
    if (!gone) ::kill(r.watched, SIGKILL);
    EXPECT_EQ(std::filesystem::exists(t.file("step-ran")), c.sig != SIGKILL);
  }
}

// The death signal comes when the thread that started the child ends: a
// daemon (whose worker threads start children that outlive them) keeps it
// off, and its child lives on; in a one-shot run the child goes with the
// thread.
TEST(OneShot, ADaemonsChildOutlivesTheThreadThatStartedIt) {
  for (bool oneShot : {false, true}) {
    SCOPED_TRACE(oneShot ? "one-shot" : "daemon");
    testing_support::TempDir t;
    Started r = start(oneShot, true, "echo $$ > \"$1\"; read go < \"$2\"; echo alive > \"$1\"", t);
    ASSERT_GT(r.watched, 0);
    std::ofstream(t.file("fifo-c")) << "end\n";
    // The thread is gone once the run has one left: its child's death
    // signal, if it has one, is sent by then.
    auto tasks = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(r.run) + "/task")) {
        (void)e;
        ++n;
      }
      return n;
    };
    ASSERT_TRUE(testing_support::waitFor([&] { return tasks() == 1; }));
    if (oneShot) {
      EXPECT_TRUE(ends(r.watched));
    } else {
      // It answers after that, so it was not ended.
      std::ofstream(t.file("fifo-b")) << "go\n";
      EXPECT_EQ(readFifo(t.file("fifo-a")), "alive\n");
    }
    ::kill(r.run, SIGKILL);
    ::waitpid(r.run, nullptr, 0);
    ::kill(r.watched, SIGKILL);
  }
}

// A signal the run was started with ignored (nohup, a background job)
// stays ignored.
TEST(OneShot, AnIgnoredSignalStaysIgnored) {
  pid_t run = ::fork();
  if (run == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    proc::SetOneShot();
    struct sigaction hup {}, term {};
    ::sigaction(SIGHUP, nullptr, &hup);
    ::sigaction(SIGTERM, nullptr, &term);
    std::_Exit(hup.sa_handler == SIG_IGN && term.sa_handler != SIG_DFL ? 0 : 1);
  }
  int status = 0;
  ::waitpid(run, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace oneshot_test

// A program run from an open file rather than a path: a copy in memory.
TEST(Proc, ProgramFromAnOpenFile) {
  int fd = ::memfd_create("echo", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::ifstream in("/bin/echo", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  proc::Spec s;
  s.argv = {"/nonexistent/echo", "from memory"};
  s.programFd = fd;
  auto r = proc::Run(s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "from memory\n");
  // The descriptor stays the caller's, and is none of the child's.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
  s = proc::Spec{};
  s.argv = {"/bin/true"};
  s.dir = "/nonexistent";
  EXPECT_THROW(proc::Run(s), proc::StartError);
}
