// A long-running child of the one process runner: started from an argument
// list in a session of its own, with standard streams the caller gives (a
// terminal, which becomes its controlling terminal, or descriptors), and
// held by a pidfd. Waiting and signalling are serialised so that a process
// already reaped is never signalled: its number may belong to another.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"

namespace proc {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  std::optional<std::vector<std::string>> env;  // nullopt inherits ours
  // The terminal (a path such as /dev/pts/3) that becomes the child's
  // standard input, output, error and controlling terminal. Empty: `in`,
  // `out` and `err` are used, -1 meaning /dev/null.
  std::string tty;
  int in = -1, out = -1, err = -1;
};

class Child {
 public:
  // Throws StartError. The child leads a new session (and process group).
  static std::unique_ptr<Child> Start(const ChildSpec& spec);
  // A child not yet reaped is killed with its process group and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the end: the exit code, -1 when a signal ended it, 1 when the
  // waiting failed. One thread waits; others may signal meanwhile.
  int wait();
  // Sends `sig` to the child's process group and to the child; false when
  // it was already reaped.
  bool signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int pidfd, int tracked) : pid_(pid), pidfd_(pidfd), tracked_(tracked) {}
  const pid_t pid_;
  const int pidfd_;
  const int tracked_;  // its place among the children a one-shot run ends
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 1;
};

}  // namespace proc
