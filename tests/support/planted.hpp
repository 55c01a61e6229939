// What a less trusted user can leave under a name that root is about to
// read in a folder that user may write: a symbolic link to a file only root
// reads, a FIFO, a device, a folder. Each reader of such folders is tested
// with every one of them.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A line of a file that only root may read; a reader that lets it through
// has followed a link or read a FIFO.
inline constexpr const char* rootOnlyLine = "root:$6$Zq9plantedSalt$Zq9plantedHashOfRootsPassword:19700:0:99999:7:::";

struct PlantedKind {
  const char* name;
  // What the reader's refusal says of it.
  const char* said;
};

inline const std::vector<PlantedKind>& plantedKinds() {
  static const std::vector<PlantedKind> kinds = {{"link to a 0600 file", "is a symbolic link: not followed"},
                                                  {"FIFO", "is a FIFO, not a regular file: not read"},
                                                  {"device", "is a character device, not a regular file: not read"},
                                                  {"folder", "is a folder, not a regular file: not read"}};
  return kinds;
}

// Plants one of plantedKinds() at `path`; the link points at a 0600 file
// beside it that holds rootOnlyLine. A FIFO has a writer of its own that
// waits for each reader and gives it rootOnlyLine: a reader that opens the
// FIFO is not held up for ever (the test fails, it does not hang), it reads
// the line. The writer is released when the plant goes, whether a reader
// came or not.
class Plant {
 public:
  Plant(const PlantedKind& kind, const std::string& path) : path_(path) {
    std::string k = kind.name;
    if (k == "link to a 0600 file") {
      std::string target = path + ".rootonly";
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::string line = std::string(rootOnlyLine) + "\n";
      made_ = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) ::close(fd);
      made_ = made_ && ::symlink(target.c_str(), path.c_str()) == 0;
      extra_ = target;
    } else if (k == "FIFO") {
      made_ = ::mkfifo(path.c_str(), 0644) == 0;
      if (made_) writer_ = std::thread([this] {
          // A reader that goes before the line is written gives EPIPE here,
          // never a SIGPIPE that would end the test program.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          std::string line = std::string(rootOnlyLine) + "\n";
          while (true) {
            int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
            if (fd < 0) return;
            ssize_t w = ::write(fd, line.data(), line.size());
            (void)w;
            ::close(fd);
            if (released_) return;
          }
        });
    } else if (k == "device") {
      // The numbers of /dev/null: a reader that opens it reads nothing and
      // says nothing of it. Making one needs root.
      made_ = ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    } else {
      made_ = ::mkdir(path.c_str(), 0755) == 0;
    }
  }
  ~Plant() {
    if (writer_.joinable()) {
      // A reader of our own holds the FIFO open until its writer has seen
      // that it is released.
      released_ = true;
      int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer_.join();
      if (fd >= 0) ::close(fd);
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) S_ISDIR(st.st_mode) ? ::rmdir(path_.c_str()) : ::unlink(path_.c_str());
    if (!extra_.empty()) ::unlink(extra_.c_str());
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;
  // False when it could not be made (a device without root).
  bool made() const { return made_; }

 private:
  std::string path_, extra_;
  bool made_ = false;
  std::atomic<bool> released_{false};
  std::thread writer_;
};

}  // namespace testing_support
