#include <gtest/gtest.h>

#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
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

// A boolean flag given a value takes only the words of one rule, and each
// word it takes gives its own value.
TEST(BooleanFlag, OnlyItsWords) {
  testing_support::TestDatabase database("boolflag");
  testing_support::ApplySchema();
  store::Db db = store::Open();
  ASSERT_EQ(testing_support::RunTavrion({"fleet", "create", "--name=web1"}).exitCode, 0);
  for (const char* bad : {"--enabled=", "--enabled=yes", "--enabled=on", "--enabled=5", "--enabled=-1"}) {
    auto r = testing_support::RunTavrion({"--output=json", "fleet", "maintenance", "--name=web1", bad});
    EXPECT_EQ(r.exitCode, 1) << bad;
    auto env = testing_support::Envelope(r);
    EXPECT_EQ(env["errors"]["key"], "unexpected_error") << bad << r.out;
    EXPECT_EQ(env["errors"]["msg"].get<std::string>().rfind("Could not convert: --enabled = ", 0), 0u) << r.out;
  }
  const std::pair<const char*, bool> good[] = {
      {"--enabled", true}, {"--enabled=1", true}, {"--enabled=f", false}, {"--enabled=True", true},
      {"--enabled=FALSE", false}, {"--enabled=0", false}, {"--enabled=t", true}, {"--enabled=false", false}};
  for (const auto& [flag, value] : good) {
    // Each run starts from the other value, so that a word that is not
    // read at all shows.
    db.Exec("UPDATE servers SET maintenance = ? WHERE name = 'web1'", {!value});
    auto r = testing_support::RunTavrion({"--output=json", "fleet", "maintenance", "--name=web1", flag});
    ASSERT_EQ(r.exitCode, 0) << flag << r.out << r.err;
    EXPECT_EQ(testing_support::Envelope(r)["results"]["server"][0]["maintenance"], value) << flag << r.out;
    EXPECT_EQ(db.QueryRow("SELECT maintenance FROM servers WHERE name = 'web1'")->Int(0), value ? 1 : 0) << flag;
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
