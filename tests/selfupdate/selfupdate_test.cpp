#include "selfupdate/selfupdate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support.hpp"

namespace {

using testing_support::TempDir;

using testing_support::ReadFile;

TEST(Journal, DurationsAndLines) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{milliseconds(400), "0s"}, {milliseconds(500), "1s"}, {seconds(42), "42s"},
               {seconds(67), "1m7s"},     {seconds(3603), "1h0m3s"}, {milliseconds(59600), "1m0s"}};
  for (const auto& c : cases) EXPECT_EQ(selfupdate::formatDuration(c.d), c.want) << c.want;
  auto at = sys_days{2025y / March / 1} + hours{3} + minutes{50} + seconds{12};
  EXPECT_EQ(selfupdate::journalLine(at, "0.2.0", "0.3.0", seconds(42), ""),
            "2025-03-01T03:50:12Z update 0.2.0 -> 0.3.0 ok duration=42s");
  EXPECT_EQ(selfupdate::journalLine(at, "0.2.0", "0.3.0", seconds(3), "binary installed, but\n  migrate\tfailed"),
            "2025-03-01T03:50:12Z update 0.2.0 -> 0.3.0 FAILED duration=3s error=binary installed, but migrate failed");
  TempDir t;
  selfupdate::recordUpdate(t.file("missing/update.log"), "0.2.0", "0.3.0", seconds(1), "");
  selfupdate::recordUpdate(t.file("update.log"), "0.2.0", "0.3.0", seconds(1), "", at);
  selfupdate::recordUpdate(t.file("update.log"), "0.3.0", "0.4.0", seconds(2), "x", at);
  EXPECT_EQ(ReadFile(t.file("update.log")),
            "2025-03-01T03:50:12Z update 0.2.0 -> 0.3.0 ok duration=1s\n"
            "2025-03-01T03:50:12Z update 0.3.0 -> 0.4.0 FAILED duration=2s error=x\n");
  struct stat st {};
  ::stat(t.file("update.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Agent, RefreshSkipsWhatTheReleaseLacks) {
  TempDir t;
  ::mkdir(t.file("data").c_str(), 0755);
  ::mkdir(t.file("data/agent").c_str(), 0755);
  t.write("data/agent/tavrion-agent-linux-amd64", "amd64 program");
  ::mkdir(t.file("agent").c_str(), 0755);
  t.write("agent/tavrion-agent-linux-arm64", "old arm64");
  t.write("agent/install.sh", "old script");
  selfupdate::RefreshAgentFiles(t.file("data"), t.file("agent"));
  EXPECT_EQ(ReadFile(t.file("agent/tavrion-agent-linux-amd64")), "amd64 program");
  EXPECT_EQ(ReadFile(t.file("agent/tavrion-agent-linux-amd64.sha256")),
            updateengine::sha256Hex("amd64 program") + "  tavrion-agent-linux-amd64\n");
  EXPECT_EQ(ReadFile(t.file("agent/tavrion-agent-linux-arm64")), "old arm64");
  EXPECT_EQ(ReadFile(t.file("agent/install.sh")), "old script");
  t.write("data/agent-install.sh", "new script");
  selfupdate::RefreshAgentFiles(t.file("data"), t.file("agent/fresh"));
  EXPECT_EQ(ReadFile(t.file("agent/fresh/install.sh")), "new script");
  struct stat st {};
  ::stat(t.file("agent/fresh/install.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Keys, BuiltInKeysDecodeAndBadEntriesDrop) {
  EXPECT_EQ(selfupdate::trustedKeys(selfupdate::releaseKeys()).size(), 1u);
  EXPECT_TRUE(selfupdate::trustedKeys({"short", "AAAA", ""}).empty());
}

}  // namespace
