#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hostfile/hostfile.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;

mode_t modeOf(const std::string& p) {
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
  EXPECT_EQ(modeOf(f), 0640u);
  ::chmod(f.c_str(), 0604);
  hostfile::Replace(f, "second\n");
  EXPECT_EQ(hostfile::Read(f), "second\n");
  EXPECT_EQ(modeOf(f), 0604u);
  hostfile::ReplaceWithMode(f, "third\n", 0600);
  EXPECT_EQ(modeOf(f), 0600u);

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

}  // namespace
