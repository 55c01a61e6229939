#include "core/hostfile/hostfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hostfile {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("reading", path, errno);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("reading", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteAtomic(const std::string& path, std::string_view content, mode_t mode, std::string_view tmpPrefix) {
  std::string dir = DirOf(path);
  std::string tmp = dir + "/." + std::string(tmpPrefix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("creating a temporary file in", dir, errno);
  struct Cleanup {
    std::string& p;
    int& fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!p.empty()) ::unlink(p.c_str());
    }
  } cleanup{tmp, fd};
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing", tmp, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) fail("setting the mode of", tmp, errno);
  if (::fsync(fd) != 0) fail("syncing", tmp, errno);
  int f = fd;
  fd = -1;
  if (::close(f) != 0) fail("closing", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("renaming onto", path, errno);
  tmp.clear();
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

Lock::Lock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail("opening the lock", path, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fail("locking", path, err);
  }
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateAuthorizedKeys(const std::string& path, mode_t dirMode, bool forceDirMode,
                          const std::function<std::string(const std::optional<std::string>&)>& change) {
  std::string dir = DirOf(path);
  if (::mkdir(dir.c_str(), dirMode) != 0 && errno != EEXIST) fail("creating", dir, errno);
  if (forceDirMode && ::chmod(dir.c_str(), dirMode) != 0) fail("setting the mode of", dir, errno);
  Lock lock(path + ".lock");
  std::string next = change(Read(path));
  WriteAtomic(path, next, 0600, baseOf(path) + ".tavrion-");
}

}  // namespace hostfile
