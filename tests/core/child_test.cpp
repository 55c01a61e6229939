#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "core/proc/child.hpp"

TEST(Child, StatusSignalsAndReaping) {
  auto exits = proc::Child::Start({{"/bin/sh", "-c", "exit 4"}, std::nullopt, "", -1, -1, -1});
  EXPECT_EQ(exits->wait(), 4);
  EXPECT_EQ(exits->wait(), 4);
  // Reaped: its number may already be someone else's.
  EXPECT_FALSE(exits->signal(SIGTERM));

  auto sleeps = proc::Child::Start({{"sleep", "30"}, std::nullopt, "", -1, -1, -1});
  EXPECT_TRUE(sleeps->signal(SIGTERM));
  EXPECT_EQ(sleeps->wait(), -1);

  // A child still running when its handle goes is killed and reaped.
  auto left = proc::Child::Start({{"sleep", "30"}, std::nullopt, "", -1, -1, -1});
  pid_t pid = left->pid();
  auto start = std::chrono::steady_clock::now();
  left.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(::kill(pid, 0), 0);

  EXPECT_THROW(proc::Child::Start({{"/nonexistent/program"}, std::nullopt, "", -1, -1, -1}), proc::StartError);
}
