// Shared by the test programs: running the built program, a private
// database per test program, temporary directories.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/proc/proc.hpp"
#include "core/text/json.hpp"

namespace testing_support {

// How many times slower the programs run in this build: under a sanitizer
// they do the same work several times over, so a bound on how long the
// work takes (not on how long a program waits, which stays as it is) is
// given this much more room there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int Slowdown = 5;
#else
inline constexpr int Slowdown = 1;
#endif

// Waits for the event itself: polls `ready` (soon at first, then every 50
// ms) until it holds or `limit` passes (Slowdown times that in a
// sanitizer's build); what `ready` says last.
template <typename F>
bool waitFor(F ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit * Slowdown;
  for (auto pause = std::chrono::milliseconds(1); std::chrono::steady_clock::now() < end;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (ready()) return true;
    std::this_thread::sleep_for(pause);
  }
  return ready();
}

// True while the thread `tid` of this process sleeps in poll(2): a stream
// waits for its socket (the kernel's word, from /proc).
bool SleepsInPoll(pid_t tid);

// A loopback TCP port free at the moment of asking, for a peer that binds
// it itself.
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a port the system chose, and its
// address; throws when it cannot listen.
struct LoopbackListener {
  int fd;
  sockaddr_in addr;
  int port() const { return ntohs(addr.sin_port); }
};
LoopbackListener ListenOnLoopback(int backlog = 4);

// A name of this process unique among the programs of a run while it
// runs, for what they share (the database server's databases and locks,
// /tmp): each program runs in a process namespace of its own, where
// process numbers repeat from one program to the next.
std::string ProcessTag();

// Whether an overlay can be laid on `lower` here (tried in a mount
// namespace of its own): the kernel stacks two, and this program's root
// is one already, on a host whose root file system may be one too.
bool CanLayOverlayOn(const std::string& lower);

// A file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The built `tavrion` and the source tree.
std::string TavrionBin();
std::string SourceDir();

// Runs `tavrion` with the arguments and standard input; each of `extraEnv`
// ("NAME=value") replaces the variable of that name.
proc::Result RunTavrion(const std::vector<std::string>& args, const std::string& input = "",
                        const std::vector<std::string>& extraEnv = {});

// What a run in private namespaces sees in place of the host's own files
// and network. Tests that reach host paths (/etc, /root, host programs) run
// the program this way, so the host's configuration is never touched.
struct Isolation {
  // Non-empty: /etc becomes an overlay of the host's /etc whose changes land
  // in this directory's "upper" (with its "work" beside it).
  std::string etcOverlay;
  // Bind mounts, source onto target (a file over a file, a folder over a folder).
  std::vector<std::pair<std::string, std::string>> binds;
  // Read-only empty folders mounted over these paths.
  std::vector<std::string> readOnly;
  // Empty writable folders mounted over these paths, and folders made after
  // every mount.
  std::vector<std::string> tmpfs;
  std::vector<std::string> mkdirs;
  // A private network namespace too (no route to the test database).
  bool net = false;
};

// Runs argv (argv[0] a path) inside new mount and UTS namespaces (and a
// network namespace with `net`), after the mounts of `iso`.
proc::Result RunIsolated(const std::vector<std::string>& argv, const Isolation& iso, const std::string& input = "");
// The same for the built `tavrion`.
proc::Result RunTavrionIsolated(const std::vector<std::string>& args, const Isolation& iso,
                                const std::string& input = "");
// Prepares `dir` for Isolation::etcOverlay; gives the folder where the
// changed files of /etc appear.
std::string PrepareEtcOverlay(const std::string& dir);

// Parses an envelope printed by `tavrion --output=json`.
text::json Envelope(const proc::Result& r);

// A fresh database on the private server for this test program; the
// process's TAVRION_DB_NAME points at it while it lives (children inherit).
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& tag);
  ~TestDatabase();
  const std::string& name() const { return name_; }
  // Drops and creates the database again.
  void Reset();

 private:
  std::string name_;
};

// A temporary directory removed with everything in it at the end.
// The process's file-creation mask while the guard lives: what the test
// runs meanwhile (a program, a package's writer) creates its files under
// it, as under a root shell's umask 077.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// The permission bits of a path, not following a final link; -1 when it
// cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testing_support
