// What every child this program starts shares: its argument and environment
// lists in the C form, and the one start of a program, which gives it the
// default signal mask and dispositions whatever the caller set and, in a
// one-shot run, a death of its own when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace proc {

// Pointers into `v`, ending with a null pointer; valid while `v` lives.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// One start of a program, in the order posix_spawn would take these steps;
// what it cannot do is the death signal of a one-shot run (oneshot.hpp).
struct Launch {
  const char* path = nullptr;  // the program; unused when programFd is set
  // An open file to run in place of a path (a copy in memory of a program
  // whose own folder allows no start); it is no descriptor of the child's.
  int programFd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The child's descriptors, in order: `from` made `to`, or `open` opened
  // as `to` with `flags`. Every other descriptor from 3 up is closed.
  struct Io {
    int to;
    int from = -1;
    const char* open = nullptr;
    int flags = 0;
  };
  std::vector<Io> io;
  const char* dir = nullptr;  // working directory; null: ours
  bool ownGroup = false;      // leads a process group of its own
  bool ownSession = false;    // leads a session (and group) of its own
  // Killed when the thread that starts it ends, also outside a one-shot
  // run (Spec::endsWithUs).
  bool endsWithUs = false;
};

// Starts the program: 0, its number in `pid` and its place among the
// children the signal path of a one-shot run ends in `tracked` (taken
// before any signal can come between); or the reason (an errno value) it
// could not start, in which case nothing of it is left.
int Spawn(const Launch& l, pid_t* pid, int* tracked);

// The running children the signal path of a one-shot run ends (a process
// group, or one process when the child stays in ours). Track returns the
// slot to give Untrack, which comes before the child is reaped, while its
// number cannot name another process; -1 when every slot is taken (the
// child then only has its death signal).
int Track(pid_t pid, bool group);
void Untrack(int slot);

}  // namespace proc
