#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hostfile/hostfile.hpp"

namespace hostfile {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Lock::Lock(const std::string& path, bool wait, On on) {
  fd_ = on == On::folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw errnoError("open", path, errno);
  while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (!wait && err == EWOULDBLOCK) return;
    throw errnoError("lock", path, err);
  }
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateAuthorizedKeys(const std::string& path, mode_t dirMode, bool forceDirMode,
                          const std::function<std::string(const std::optional<std::string>&)>& change) {
  std::string dir = DirOf(path);
  if (::mkdir(dir.c_str(), dirMode) != 0 && errno != EEXIST) throw errnoError("mkdir", dir, errno);
  if (forceDirMode && ::chmod(dir.c_str(), dirMode) != 0) throw errnoError("chmod", dir, errno);
  Lock lock(path + ".lock");
  // What a writer ended before its rename left holds root's keys too.
  RemoveLeftovers(path);
  ReplaceWithMode(path, change(ReadIfExists(path)), 0600);
}

}  // namespace hostfile
