#include "selfupdate/selfupdate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/proc/oneshot.hpp"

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

// A run that a signal ends while it installs journals the attempt all the
// same, in the journal's own form (written by the signal path, without the
// C library's time formatting), and its temporary folder goes with it.
TEST(Journal, ASignalThatEndsTheRunJournalsTheAttempt) {
  struct Case {
    const char* name;
    int sig;
    int stage;            // 0 installing, 1 installed, 2 journalled by the run first
    std::string failure;  // what the line says; empty: ok
  } cases[] = {
      {"while copying", SIGTERM, 0, "interrupted by SIGTERM while copying the web code"},
      {"a hang-up", SIGHUP, 0, "interrupted by SIGHUP while copying the web code"},
      {"once installed", SIGINT, 1, ""},
      {"already journalled", SIGTERM, 2, "its own failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // A folder of several levels and more names than one read of it gives.
    std::string tmp = t.file("tavrion-update-x");
    std::filesystem::create_directories(tmp + "/webapp/a/b/c");
    for (int i = 0; i < 300; ++i) t.write("tavrion-update-x/webapp/a/f" + std::to_string(i) + ".php", "x");
    t.write("tavrion-update-x/webapp/a/b/c/deep", "x");
    t.write("outside", "stays");
    ::symlink(t.file("outside").c_str(), (tmp + "/webapp/link").c_str());
    auto before = std::chrono::system_clock::now();
    pid_t run = ::fork();
    if (run == 0) {
      for (int s : {SIGHUP, SIGTERM, SIGINT}) ::signal(s, SIG_DFL);
      proc::SetOneShot();
      auto* a = new selfupdate::Attempt(t.file("update.log"), "0.2.0", "0.3.0");
      a->TempFolder(tmp);
      a->Doing("copying the web code");
      if (c.stage == 1) a->Installed();
      if (c.stage == 2) a->Record("its own failure");
      ::kill(::getpid(), c.sig);
      std::_Exit(3);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(ReadFile(t.file("outside")), "stays");
    std::string log = ReadFile(t.file("update.log"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z .*\n)")))
        << log;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_LE(at, std::chrono::system_clock::now());
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_EQ(log, selfupdate::journalLine(at, "0.2.0", "0.3.0", {}, c.failure) + "\n");
  }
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
