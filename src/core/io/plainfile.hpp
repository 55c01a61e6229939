// Opening a file that someone else may have put in its place: root reads
// files from folders that less trusted users can write (a service's logs,
// the session recordings, a user's home, the folders a backup or a service
// account fills). Such a user can leave a symbolic link to a file only root
// may read, a FIFO that holds the reader for ever, a device or a folder
// under the name root is about to read. This is the one opener for those
// reads.
//
// Only the last part of the path is judged: the folders above it are the
// installer's or the administrator's, who may have made one of them a link
// on purpose (the logs on another disk), and the less trusted user can
// write only inside the last folder, never replace it.
#pragma once

#include <string>
#include <utility>

namespace io {

class PlainFile {
 public:
  enum class Refusal {
    none,        // open
    missing,     // nothing of that name
    link,        // a symbolic link, not followed
    notRegular,  // a FIFO, a socket, a device or a folder
    failed,      // the system refused (permissions...); error() tells
  };

  // A regular file opened for reading, in blocking mode: a link is not
  // followed, a name that is anything but a regular file is neither waited
  // on nor read, and the descriptor is closed on exec.
  static PlainFile Open(const std::string& path);

  PlainFile() = default;
  ~PlainFile();
  PlainFile(PlainFile&& o) noexcept;
  PlainFile& operator=(PlainFile&& o) noexcept;
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The descriptor handed to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  Refusal refusal() const { return refusal_; }
  // The system's error number of a failure (ENOENT, ELOOP, EACCES...).
  int error() const { return error_; }
  // Why the file was not opened, one line that names the path:
  // "open /x: no such file or directory", "/x is a symbolic link: not
  // followed", "/x is a FIFO, not a regular file: not read".
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  Refusal refusal_ = Refusal::none;
  int error_ = 0;
  std::string why_;
};

}  // namespace io
