#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hostfile/hostfile.hpp"

namespace hostfile {

bool MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return false;
    throw errnoError("mkdir", path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) throw errnoError("chmod", path, errno);
  return true;
}

int OpenOrCreate(const std::string& path, int flags, mode_t mode) {
  // Made here, or there already: a file removed between the two opens is
  // made again.
  for (int tries = 0; tries < 8; ++tries) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), flags & ~(O_CREAT | O_EXCL));
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  errno = ENOENT;
  return -1;
}

}  // namespace hostfile
