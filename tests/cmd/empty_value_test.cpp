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

// A boolean flag given a value takes only the words of one rule.
TEST(BooleanFlag, OnlyItsWords) {
  for (const char* bad : {"--enabled=", "--enabled=yes", "--enabled=on", "--enabled=5", "--enabled=-1"}) {
    auto r = testing_support::RunTavrion({"--output=json", "fleet", "maintenance", "--name=web1", bad});
    EXPECT_EQ(r.exitCode, 1) << bad;
    auto env = testing_support::Envelope(r);
    EXPECT_EQ(env["errors"]["key"], "unexpected_error") << bad << r.out;
    EXPECT_EQ(env["errors"]["msg"].get<std::string>().rfind("Could not convert: --enabled = ", 0), 0u) << r.out;
  }
  for (const char* good : {"--enabled", "--enabled=1", "--enabled=f", "--enabled=True", "--enabled=FALSE"}) {
    auto r = testing_support::RunTavrion({"--output=json", "fleet", "maintenance", "--name=web1", good});
    EXPECT_NE(testing_support::Envelope(r)["errors"]["key"], "unexpected_error") << good << r.out;
  }
}

// Every value of a flag given twice is read, left to right; the first that
// does not read is the failure, and it decides the envelope's form.
TEST(RepeatedFlag, FirstBadValueFails) {
  auto r = testing_support::RunTavrion({"audit", "list", "--limit=abc", "--limit=5", "--output=json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: Could not convert: --limit = abc\n") << r.out;
  r = testing_support::RunTavrion({"audit", "list", "--limit=5", "--output=json", "--limit=abc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing_support::Envelope(r)["errors"]["msg"], "Could not convert: --limit = abc") << r.out << r.err;
}
