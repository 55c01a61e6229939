#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/hostfile/hostfile.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;

mode_t permissionsOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

int entries(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += !e.is_directory();
  return n;
}

TEST(HostFile, ReplaceKeepsModeAndLinks) {
  TempDir d;
  std::string f = d.file("hosts");
  hostfile::Replace(f, "new\n", 0640);
  EXPECT_EQ(permissionsOf(f), 0640u);
  ::chmod(f.c_str(), 0604);
  hostfile::Replace(f, "second\n");
  EXPECT_EQ(hostfile::Read(f), "second\n");
  EXPECT_EQ(permissionsOf(f), 0604u);
  hostfile::ReplaceWithMode(f, "third\n", 0600);
  EXPECT_EQ(permissionsOf(f), 0600u);

  std::filesystem::create_symlink(f, d.file("link"));
  hostfile::Replace(d.file("link"), "through the link\n");
  EXPECT_TRUE(std::filesystem::is_symlink(d.file("link")));
  EXPECT_EQ(hostfile::Read(f), "through the link\n");
  EXPECT_EQ(entries(d.path()), 2);  // no temporary file left

  EXPECT_THROW(hostfile::Replace(d.file("missing/x"), "x"), hostfile::Error);
  EXPECT_EQ(hostfile::ReadIfExists(d.file("none")), std::nullopt);
  try {
    hostfile::Read(d.file("none"));
    ADD_FAILURE();
  } catch (const hostfile::Error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + d.file("none") + ": no such file or directory");
  }
}

TEST(HostFile, WriteOptions) {
  struct Case {
    const char* name;
    bool existing;  // a file of mode 0604 is there first
    bool link;      // the path is a link to it
    hostfile::WriteOptions o;
    mode_t wantMode;
    bool wantLinkKept;
  };
  for (const Case& c : std::vector<Case>{
           {"new file, given mode", false, false, {0600, true, true}, 0600, false},
           {"existing keeps its mode", true, false, {0600, true, true}, 0604, false},
           {"existing gets the given mode", true, false, {0640, false, true}, 0640, false},
           {"link followed", true, true, {0600, true, true}, 0604, true},
           {"link replaced by the file", true, true, {0600, true, false}, 0600, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string target = d.file("target");
    std::string path = c.link ? d.file("link") : target;
    if (c.existing) {
      d.write("target", "old\n");
      ::chmod(target.c_str(), 0604);
    }
    if (c.link) std::filesystem::create_symlink(target, path);
    hostfile::Write(path, "new\n", c.o);
    EXPECT_EQ(hostfile::Read(path), "new\n");
    EXPECT_EQ(permissionsOf(path), c.wantMode);
    EXPECT_EQ(std::filesystem::is_symlink(path), c.wantLinkKept);
    if (c.link) {
      EXPECT_EQ(hostfile::Read(target), c.wantLinkKept ? "new\n" : "old\n");
    }
    EXPECT_EQ(entries(d.path()), c.link ? 2 : 1);  // no temporary file left
  }
}

TEST(HostFile, FailuresNameTheirStepAndLeaveNothing) {
  TempDir d;
  // The temporary file carries the program's own mark.
  hostfile::SetTemporaryMark("example");
  // A folder where the file should go: the rename is refused.
  std::filesystem::create_directories(d.file("dir/inside"));
  try {
    hostfile::Write(d.file("dir"), "x");
    ADD_FAILURE();
  } catch (const hostfile::Error& e) {
    EXPECT_EQ(e.step, hostfile::Step::rename);
    EXPECT_EQ(e.path.rfind(d.file(".dir.example-"), 0), 0u) << e.path;
    EXPECT_EQ(std::string(e.what()).rfind("rename " + d.file("dir") + ": ", 0), 0u) << e.what();
    EXPECT_EQ(e.err, EISDIR);
  }
  EXPECT_EQ(entries(d.path()), 0);
  // No folder at all: the temporary file cannot be made.
  try {
    hostfile::Write(d.file("missing/x"), "x");
    ADD_FAILURE();
  } catch (const hostfile::Error& e) {
    EXPECT_EQ(e.step, hostfile::Step::create);
    EXPECT_EQ(e.err, ENOENT);
  }
}

// A lock on a file made for it, or on a folder itself, which gains no file.
TEST(HostFile, LocksOnAFileOrAFolder) {
  TempDir d;
  for (auto on : {hostfile::Lock::On::file, hostfile::Lock::On::folder}) {
    std::string path = on == hostfile::Lock::On::file ? d.file("x.lock") : d.path();
    std::optional<hostfile::Lock> held(std::in_place, path, true, on);
    EXPECT_TRUE(held->held());
    EXPECT_FALSE(hostfile::Lock(path, false, on).held());
    held.reset();
    EXPECT_TRUE(hostfile::Lock(path, false, on).held());
  }
  EXPECT_EQ(entries(d.path()), 1);  // x.lock
  EXPECT_THROW(hostfile::Lock(d.file("missing"), true, hostfile::Lock::On::folder), hostfile::Error);
}

TEST(HostFile, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir d;
  std::string f = d.file("shared");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) hostfile::Write(f, std::string(10000, static_cast<char>('a' + i)));
    });
  for (auto& t : ts) t.join();
  std::string got = hostfile::Read(f);
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got, std::string(10000, got[0]));
  EXPECT_EQ(entries(d.path()), 1);
}

// What a run ended between a replacement's write and its rename leaves is
// taken by the next writer of that file, and nothing else is: not another
// file's, not another program's, not a name that is not one of ours.
TEST(HostFile, RemoveLeftoversTakesOnlyThisFilesTemporaries) {
  TempDir d;
  const std::string mark = hostfile::TemporaryMark();
  std::filesystem::create_directories(d.file("real"));
  d.write("real/cron", "tasks\n");
  std::filesystem::create_symlink(d.file("real/cron"), d.file("link"));
  const std::string ours = ".cron." + mark + "-Ab12Cd";
  struct Name {
    std::string name;
    bool taken;
  } names[] = {
      {ours, true},
      {".cron." + mark + "-Ab12C", false},      // not six letters
      {".cron." + mark + "-Ab12C.", false},     // not letters and digits
      {".cron.other-Ab12Cd", false},            // another program's
      {".crontab." + mark + "-Ab12Cd", false},  // another file's
      {"cron", false},
  };
  for (const auto& n : names)
    if (n.name != "cron") d.write("real/" + n.name, "x");
  std::filesystem::create_directories(d.file("real/." + std::string("cron.") + mark + "-Folder"));
  // Through the link, as the writes of the file go.
  hostfile::RemoveLeftovers(d.file("link"));
  for (const auto& n : names)
    EXPECT_EQ(std::filesystem::exists(d.file("real/" + n.name)), !n.taken) << n.name;
  EXPECT_TRUE(std::filesystem::is_directory(d.file("real/.cron." + mark + "-Folder")));
  // Without following it, the link's own name in its own folder.
  d.write(".link." + mark + "-Ab12Cd", "x");
  d.write("real/" + ours, "x");
  hostfile::RemoveLeftovers(d.file("link"), false);
  EXPECT_FALSE(std::filesystem::exists(d.file(".link." + mark + "-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::exists(d.file("real/" + ours)));
}

// What is made for another service has its mode under any umask; what is
// there keeps its own.
TEST(HostFile, MadeWithTheirModeWhateverTheUmask) {
  TempDir dir;
  testing_support::Umask mask(077);
  EXPECT_TRUE(hostfile::MakeDir(dir.file("d"), 0755));
  EXPECT_EQ(permissionsOf(dir.file("d")), 0755u);
  ::chmod(dir.file("d").c_str(), 0750);
  EXPECT_FALSE(hostfile::MakeDir(dir.file("d"), 0755));
  EXPECT_EQ(permissionsOf(dir.file("d")), 0750u);
  EXPECT_THROW(hostfile::MakeDir(dir.file("none/d"), 0755), hostfile::Error);

  std::string log = dir.file("d/x.log");
  for (const char* line : {"one\n", "two\n"}) {
    int fd = hostfile::OpenOrCreate(log, O_WRONLY | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, line, 4), 4);
    ::close(fd);
    EXPECT_EQ(permissionsOf(log), 0640u);
  }
  EXPECT_EQ(testing_support::ReadFile(log), "one\ntwo\n");
  ::chmod(log.c_str(), 0600);
  int fd = hostfile::OpenOrCreate(log, O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(permissionsOf(log), 0600u);
  EXPECT_EQ(testing_support::ReadFile(log), "");
  EXPECT_EQ(hostfile::OpenOrCreate(dir.file("none/x"), O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
