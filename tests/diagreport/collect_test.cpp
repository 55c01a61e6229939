#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "diagreport/diag.hpp"
#include "fake_runner.hpp"
#include "planted.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(Collectors, UnitInfo) {
  struct Case {
    std::string out;
    int status;
    std::string want;  // load active sub result entered unitfile restarts pid
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nResult=success\nNRestarts=3\nMainPID=412\n"
       "ActiveEnterTimestamp=Mon 2025-03-03 10:00:01 UTC\nUnitFileState=enabled\nOther=x\n",
       0, "loaded|active|running|success|Mon 2025-03-03 10:00:01 UTC|enabled|3|412"},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nNRestarts=\nMainPID=0\n", 0,
       "not-found|inactive|dead||||0|0"},
      {"NRestarts=x1\nMainPID=-4\nResult=exit=code\n", 0, "|||exit=code|||0|0"},
      {"", 1, "||||||0|0"},
  };
  for (const auto& c : cases) {
    testing_support::FakeRunner fake;
    fake.on("systemctl", "show", c.out, c.status);
    diag::Unit u = diag::UnitInfo("tavrion-broker", fake.runner());
    EXPECT_EQ(u.Name, "tavrion-broker");
    EXPECT_EQ(u.Load + "|" + u.Active + "|" + u.Sub + "|" + u.Result + "|" + u.EnteredAt + "|" + u.UnitFile + "|" +
                  std::to_string(u.Restarts) + "|" + std::to_string(u.MainPID),
              c.want)
        << c.out;
    ASSERT_EQ(fake.fullCalls.size(), 1u);
    EXPECT_EQ(fake.calls()[0],
              "systemctl show tavrion-broker -p "
              "LoadState,ActiveState,SubState,Result,NRestarts,MainPID,ActiveEnterTimestamp,UnitFileState");
    EXPECT_EQ(fake.fullCalls[0].timeout, std::chrono::seconds(5));
  }
}

TEST(Collectors, ProcStatus) {
  TempDir t;
  t.write("proc/412/status", "Name:\tphp-fpm\nUmask:\t0027\nUid:\t0\t0\t0\t0\nNoNewPrivs:\t1\nno colon here\n");
  auto st = diag::ProcStatus(412, t.file("proc"));
  EXPECT_EQ(st["Umask"], "0027");
  EXPECT_EQ(st["Uid"], "0\t0\t0\t0");
  EXPECT_EQ(st["NoNewPrivs"], "1");
  EXPECT_EQ(st.size(), 4u);
  EXPECT_TRUE(diag::ProcStatus(413, t.file("proc")).empty());
  EXPECT_FALSE(diag::ProcStatus(::getpid()).empty());
}

TEST(Collectors, ModeOf) {
  TempDir t;
  t.write("app/index.php", "<?php");
  fs::create_directories(t.file("app/dir"));
  fs::create_symlink("index.php", t.file("app/link"));
  ::chmod(t.file("app/index.php").c_str(), 04750);
  ::chmod(t.file("app/dir").c_str(), 01777);
  ::chown(t.file("app/dir").c_str(), 0, 0);
  // An id without a name is written as its number.
  t.write("app/orphan", "");
  ::chown(t.file("app/orphan").c_str(), 54321, 54322);
  ::chmod(t.file("app/orphan").c_str(), 0644);
  std::string me = geteuid() == 0 ? "root:root" : "";
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.file("app/index.php"), "4750 " + me + " " + t.file("app/index.php")},
      {t.file("app/dir"), "1777 root:root " + t.file("app/dir") + "/"},
      {t.file("app/orphan"), "0644 54321:54322 " + t.file("app/orphan")},
  };
  if (geteuid() != 0) GTEST_SKIP() << "ownership fixtures need root";
  for (const auto& c : cases) EXPECT_EQ(diag::ModeOf(c.path), c.want);
  std::string link = diag::ModeOf(t.file("app/link"));
  EXPECT_EQ(link.substr(link.find(' ')), " root:root " + t.file("app/link") + " -> index.php");
  EXPECT_EQ(diag::ModeOf(t.file("missing")), "(lstat " + t.file("missing") + ": No such file or directory)");
}

TEST(Collectors, WalkModesAndHistogram) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership fixtures need root";
  TempDir t;
  std::string root = t.file("webapp");
  for (int i = 0; i < 3; i++) t.write("webapp/admin/public/f" + std::to_string(i) + ".php", "x");
  for (int i = 0; i < 6; i++) t.write("webapp/api/secret" + std::to_string(i) + ".php", "x");
  t.write("webapp/admin/sessions/sess_1", "x");
  fs::create_directories(t.file("webapp/closed/inner"));
  t.write("webapp/closed/inner/deep.php", "x");
  fs::create_symlink("/etc/passwd", t.file("webapp/admin/link"));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
  for (int i = 0; i < 6; i++) ::chmod(t.file("webapp/api/secret" + std::to_string(i) + ".php").c_str(), 0600);
  ::chmod(t.file("webapp/admin/sessions/sess_1").c_str(), 0600);
  ::chmod(t.file("webapp/closed").c_str(), 0711);

  auto tree = diag::WalkModes(root, [](const std::string&, const std::string& name) { return name == "sessions"; });
  EXPECT_EQ(tree.Files, 10);
  EXPECT_EQ(tree.UnreadableCount, 7);  // six files and the folder others cannot list
  ASSERT_EQ(tree.Unreadable.size(), 5u);
  EXPECT_EQ(tree.Unreadable[0], "0600 root:root " + t.file("webapp/api/secret0.php"));
  EXPECT_EQ(tree.Unreadable[4], "0600 root:root " + t.file("webapp/api/secret4.php"));
  EXPECT_EQ(diag::FormatHistogram(tree.Histogram),
            "     6  file 0600 root:root\n"
            "     4  dir 0755 root:root\n"
            "     4  file 0644 root:root\n"
            "     1  dir 0711 root:root");
  EXPECT_EQ(diag::FormatHistogram({}), "");
  EXPECT_EQ(diag::WalkModes(t.file("missing")).Files, 0);
}

// Past 256 KiB only the end of a file is read; a line that began before
// that window is left out whole, however much of it the window holds.
TEST(Collectors, TailOfALargeFileStartsAtALine) {
  const std::size_t window = 262144;
  const std::string filler(1000, 'f');
  struct {
    const char* what;
    std::string head;  // before the last `window` bytes
    std::string tail;  // the last `window` bytes, filled up with lines of `filler`
    std::string first;  // the first line Tail keeps
  } cases[] = {
      {"cut inside a line", "x\nDB_PASSWORD", "=LEAKVALUE9\nkept\n", "kept"},
      {"cut right after a line feed", "x\nold\n", "whole line\nkept\n", "whole line"},
      {"cut before a lone line feed", "x\npart", "\nkept\n", "kept"},
      {"one byte before the window", "p", "art\nkept\n", "kept"},
      {"no cut: the file is the window", "", "a\nkept\n", "a"},
      // The line before the window is read for the name of a value on the
      // window's first line, and left out.
      {"cut after a setting's name", "x\npassword:\n", "LEAKVALUE9\nkept\n", "[REDACTED]"},
      {"cut after a name and blank lines", "x\npassword =\n\n  \n", "LEAKVALUE9\nkept\n", "[REDACTED]"},
      // A window that starts inside a key starts after the key's END line.
      {"cut inside a key", "x\n-----BEGIN PRIVATE KEY-----\n[x] said: \"MII",
       "LEAKVALUE9\"\n[x] said: \"LEAKVALUE9\"\n[x] said: \"-----END PRIVATE KEY-----\"\nkept\n", "kept"},
  };
  TempDir t;
  for (const auto& c : cases) {
    std::string tail = c.tail;
    while (tail.size() + filler.size() + 1 < window) tail += filler + "\n";
    tail += std::string(window - tail.size() - 1, 'g') + "\n";
    ASSERT_EQ(tail.size(), window);
    t.write("log", c.head + tail);
    std::string got = diag::Tail(t.file("log"), 1000);
    EXPECT_EQ(got.substr(0, got.find('\n')), c.first) << c.what;
    EXPECT_EQ(got.find("LEAKVALUE9"), std::string::npos) << c.what;
  }
  // A window inside one long line holds no whole line.
  t.write("log", std::string(window + 10, 'z'));
  EXPECT_EQ(diag::Tail(t.file("log"), 5), "(empty)");
}

// The secrets go before the last lines are taken: the cut parts no value
// from its name and no key from its BEGIN line.
TEST(Collectors, TailCutsNoSecretFromItsName) {
  struct {
    std::string log;
    int n;
    std::string want;
  } cases[] = {
      {"a\npassword:\nLEAKVALUE9\nb\n", 2, "[REDACTED]\nb"},
      {"  [\"password\"]=>\n  string(10) \"LEAKVALUE9\"\n", 1, "  string(10) \"[REDACTED]\""},
      {"x\n-----BEGIN RSA PRIVATE KEY-----\nLEAKVALUE9\nAAAA\n-----END RSA PRIVATE KEY-----\ny\n", 2,
       "[REDACTED PRIVATE KEY]\ny"},
      {"[x] said: \"-----BEGIN PRIVATE KEY-----\"\n[x] said: \"LEAKVALUE9\"\n[x] said: \"-----END PRIVATE KEY-----\"\n"
       "y",
       5, "[x] said: \"[REDACTED PRIVATE KEY]\"\ny"},
  };
  TempDir t;
  for (const auto& c : cases) {
    t.write("log", c.log);
    EXPECT_EQ(diag::Tail(t.file("log"), c.n), c.want) << c.log;
  }
}

// The logs' folder is written by services' users: whatever one of them
// leaves under a log's name instead of a log is not read, the tail says why,
// and nothing of a file only root may read comes through.
TEST(Collectors, TailReadsOnlyARegularFile) {
  TempDir t;
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    std::string path = t.file("admin-fpm.log");
    testing_support::Plant plant(kind, path);
    if (!plant.made()) GTEST_SKIP() << "cannot make a " << kind.name << " here: " << std::strerror(errno);
    EXPECT_EQ(diag::Tail(path, 5), "(" + path + " " + kind.said + ")");
  }
}

TEST(Collectors, DiskUse) {
  struct Case {
    unsigned long blocks, bfree, files, ffree;
    int rc;
    int64_t wantBlocks, wantInodes;
    bool ok;
  } cases[] = {
      {1000, 40, 100, 3, 0, 96, 97, true},
      {1000, 30, 100, 100, 0, 97, 0, true},
      {0, 0, 0, 0, 0, 0, 0, true},  // a file system without counts
      {1000, 0, 100, 0, -1, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto u = diag::DiskUse("/x", [&](const std::string& p, struct statvfs& s) {
      EXPECT_EQ(p, "/x");
      s.f_blocks = c.blocks;
      s.f_bfree = c.bfree;
      s.f_bavail = 0;
      s.f_files = c.files;
      s.f_ffree = c.ffree;
      return c.rc;
    });
    EXPECT_EQ(u.Blocks, c.wantBlocks);
    EXPECT_EQ(u.Inodes, c.wantInodes);
    EXPECT_EQ(u.OK, c.ok);
  }
  EXPECT_TRUE(diag::DiskUse("/").OK);
  EXPECT_FALSE(diag::DiskUse("/nonexistent-path-for-diag").OK);
}

TEST(Collectors, RunAndTail) {
  EXPECT_EQ(diag::Run(std::chrono::seconds(5), "/nonexistent-program", {}).rfind("(/nonexistent-program: ", 0), 0u);
  // The limit leaves a loaded machine its room to start the shell; the
  // child that outlives it is killed with it.
  EXPECT_EQ(diag::Run(std::chrono::seconds(2), "sh", {"-c", "echo out; sleep 30 & wait"}),
            "out\n(sh: killed at the time limit)");
  testing_support::TempDir t;
  t.write("empty", "");
  t.write("log", "a\nb\nc\n");
  EXPECT_EQ(diag::Tail(t.file("empty"), 5), "(empty)");
  EXPECT_EQ(diag::Tail(t.file("log"), 2), "b\nc");
  EXPECT_EQ(diag::Tail(t.file("log"), 9), "a\nb\nc");
  EXPECT_EQ(diag::Tail(t.file("missing"), 2).front(), '(');
}

}  // namespace
