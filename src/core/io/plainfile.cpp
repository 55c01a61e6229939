#include "core/io/plainfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace io {

namespace {

// "open <path>: <the system's reason in lower case>", as the other readers
// of files word it.
std::string openError(const std::string& path, int e) {
  std::string reason = std::strerror(e);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "open " + path + ": " + reason;
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISDIR(m)) return "a folder";
  return "something else";
}

}  // namespace

PlainFile PlainFile::Open(const std::string& path) {
  PlainFile f;
  auto refuse = [&](Refusal r, int e, std::string why) {
    if (f.fd_ >= 0) ::close(std::exchange(f.fd_, -1));
    f.refusal_ = r;
    f.error_ = e;
    f.why_ = std::move(why);
    return std::move(f);
  };
  auto link = [&] { return refuse(Refusal::link, ELOOP, path + " is a symbolic link: not followed"); };
  auto notRegular = [&](mode_t m) {
    return refuse(Refusal::notRegular, EINVAL, path + " is " + kindOf(m) + ", not a regular file: not read");
  };
  auto failed = [&](int e) { return refuse(e == ENOENT ? Refusal::missing : Refusal::failed, e, openError(path, e)); };

  // Judged by name first, so that a device is never opened (opening one
  // may act on the device) and the writer of a FIFO is not woken.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return link();
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  // Then the name may have been replaced since: the open itself follows no
  // link and waits on nothing, and what it opened is judged again.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return e == ELOOP ? link() : failed(e);
  }
  f.fd_ = fd;
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  // A regular file never blocks a read, but the descriptor goes to
  // programs (tail, grep) that expect an ordinary one.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  return f;
}

PlainFile::~PlainFile() {
  if (fd_ >= 0) ::close(fd_);
}

PlainFile::PlainFile(PlainFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), refusal_(o.refusal_), error_(o.error_), why_(std::move(o.why_)) {}

PlainFile& PlainFile::operator=(PlainFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    refusal_ = o.refusal_;
    error_ = o.error_;
    why_ = std::move(o.why_);
  }
  return *this;
}

}  // namespace io
