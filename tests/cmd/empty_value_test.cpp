#include <gtest/gtest.h>

#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "support.hpp"

// The broker ends every run with flags that may be empty; an empty value
// must neither take the next argument nor fail the run.
TEST(EmptyFlagValue, IsTheEmptyText) {
  std::vector<std::string> args = {"tavrion", "version",    "--actor=",       "--client-ip=",
                                   "--output=json", "--rbac-role=none", "--rbac-scope="};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  int rc = cmd::Execute(static_cast<int>(argv.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(cmd::settings().outputFormat, "json");
  EXPECT_EQ(cmd::settings().auditActor, "");
  EXPECT_EQ(cmd::settings().auditIP, "");
  EXPECT_EQ(cmd::settings().rbacRole, "none");
  EXPECT_EQ(cmd::settings().rbacScope, "");
  cmd::settings() = cmd::Settings{};

  auto r = testing_support::RunTavrion({"version", "--client-ip=", "--output=json", "--rbac-scope="});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing_support::Envelope(r)["success"], true) << r.out;
}
