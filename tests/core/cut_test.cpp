#include "core/cut/cut.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Runs `body` in a child and returns its wait status: the cases end the
// process they run in.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signals' own actions, not the test program's handlers.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Cut, ShieldDefersASignalUntilTheStepEndsAndHandsItToTheCaller) {
  int status = inChild([] {
    int taken = 0;
    {
      cut::Shield step;
      ::kill(::getpid(), SIGTERM);
      ::kill(::getpid(), SIGHUP);
      {
        cut::Shield inner;  // nested: the outer one keeps the mask
      }
      taken = step.Take();
    }
    // Taken: nothing is pending any more, the run goes on to its failure.
    return taken == SIGTERM ? 7 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Cut, AnUntakenSignalEndsTheRunWhenTheStepEnds) {
  int status = inChild([] {
    {
      cut::Shield step;
      ::kill(::getpid(), SIGHUP);
      // Still here: the step finishes.
      std::ofstream(std::string("/dev/null")) << "step done";
    }
    return 3;  // never reached
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(Cut, TakeWithoutASignalIsZero) {
  cut::Shield step;
  EXPECT_EQ(step.Take(), 0);
}

// The armed place ends the run there, at the time asked, by the signal
// asked, after noting it in the mark file; other places and an unarmed run
// go on.
TEST(Cut, AnArmedPlaceEndsTheRunThere) {
  if (!cut::Enabled()) GTEST_SKIP() << "this build has no cut points";
  std::string mark = testing::TempDir() + "cut-mark-" + std::to_string(::getpid());
  struct Case {
    const char* spec;
    int reach;  // how many times the place is passed
    bool shielded;
    int wantSignal;  // 0: exits 0
  } cases[] = {
      {"step.one", 1, false, SIGKILL},
      {"step.one:HUP", 1, false, SIGHUP},
      {"step.one@3:TERM", 5, false, SIGTERM},
      {"step.one@3", 2, false, 0},
      {"step.two", 3, false, 0},
      // Deferred over the step: the run goes on past the place, and the
      // signal ends it when the step is over.
      {"step.one:HUP", 1, true, SIGHUP},
  };
  for (const Case& c : cases) {
    ::unlink(mark.c_str());
    int status = inChild([&] {
      ::setenv("CUT_TEST_AT", c.spec, 1);
      ::setenv("CUT_TEST_AT_MARK", mark.c_str(), 1);
      cut::Arm("CUT_TEST_AT");
      if (c.shielded) {
        cut::Shield step;
        cut::Point("step.one");
        if (std::ifstream(mark).good()) return 9;  // went on past it
        return 1;
      }
      for (int i = 0; i < c.reach; i++) cut::Point("step.one");
      return 0;
    });
    if (c.wantSignal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.spec << " " << status;
      EXPECT_EQ(WTERMSIG(status), c.wantSignal) << c.spec;
      std::ifstream in(mark);
      std::string line;
      EXPECT_TRUE(std::getline(in, line)) << c.spec;
      EXPECT_EQ(line, "step.one") << c.spec;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.spec;
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.spec;
      EXPECT_FALSE(std::ifstream(mark).good()) << c.spec;
    }
  }
  ::unlink(mark.c_str());
  // A place named wrongly fails the run rather than never cutting it.
  int status = inChild([] {
    ::setenv("CUT_TEST_AT", "step.one:BOGUS", 1);
    cut::Arm("CUT_TEST_AT");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 125);
}

}  // namespace
