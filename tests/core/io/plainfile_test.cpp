#include "core/io/plainfile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/io/io.hpp"
#include "planted.hpp"
#include "support.hpp"

namespace {

using io::PlainFile;

std::string readAll(const PlainFile& f) {
  std::string out;
  EXPECT_EQ(io::readUpTo(f.fd(), out, 1 << 20, io::Forever), io::Status::ok);
  return out;
}

TEST(PlainFile, OpensARegularFileForAnOrdinaryRead) {
  testing_support::TempDir t;
  t.write("app.log", "line\n");
  PlainFile f = PlainFile::Open(t.file("app.log"));
  ASSERT_TRUE(f) << f.why();
  EXPECT_EQ(f.refusal(), PlainFile::Refusal::none);
  EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(readAll(f), "line\n");

  // The folders above the file are not judged: a link there is the
  // administrator's (the logs moved to another disk).
  std::filesystem::create_symlink(t.path(), t.file("moved"));
  PlainFile through = PlainFile::Open(t.file("moved/app.log"));
  ASSERT_TRUE(through) << through.why();
  EXPECT_EQ(readAll(through), "line\n");

  PlainFile missing = PlainFile::Open(t.file("none.log"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.refusal(), PlainFile::Refusal::missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(missing.why(), "open " + t.file("none.log") + ": no such file or directory");
}

// Whatever else stands under the name is refused at once, said so, and
// nothing of it is read: a FIFO does not hold the caller, a link to a file
// only root reads (a dangling one too) is not followed.
TEST(PlainFile, RefusesWhatAnotherUserCanPlant) {
  testing_support::TempDir t;
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    std::string path = t.file("app.log");
    testing_support::Plant plant(kind, path);
    if (!plant.made()) {
      GTEST_SKIP() << "cannot make a " << kind.name << " here: " << std::strerror(errno);
    }
    PlainFile f = PlainFile::Open(path);
    EXPECT_FALSE(f);
    EXPECT_EQ(f.fd(), -1);
    EXPECT_EQ(f.why(), path + " " + kind.said);
    EXPECT_EQ(f.refusal(), std::string(kind.name).starts_with("link") ? PlainFile::Refusal::link
                                                                         : PlainFile::Refusal::notRegular);
  }
  std::filesystem::create_symlink(t.file("nowhere"), t.file("dangling.log"));
  PlainFile dangling = PlainFile::Open(t.file("dangling.log"));
  EXPECT_EQ(dangling.refusal(), PlainFile::Refusal::link);
  EXPECT_EQ(dangling.why(), t.file("dangling.log") + " is a symbolic link: not followed");
}

}  // namespace
