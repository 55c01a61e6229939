// Cuts: a one-shot run may be ended between any two of its steps (SIGTERM
// at shutdown, SIGHUP when the operator's session drops, SIGKILL at a
// deadline). Two tools keep a multi-step change old-or-new:
//
// - Point(name) marks a place between two steps. In a build made with
//   cut points (the project's test build), a run whose environment names
//   that place ends there, so a test can prove what such an end leaves and
//   that the next run repairs it. In any other build it does nothing.
// - Shield defers SIGHUP, SIGTERM and SIGINT over a step that must not be
//   cut: a signal that arrives meanwhile is held until the step is over,
//   then handed to the caller (Take) or, if the caller does not ask,
//   delivered as it would have been.
#pragma once

#include <string>

namespace cut {

// Reads the place to end at from the named environment variable, once at
// start: "name", "name@N" (the N-th time it is reached, from 1) and an
// optional ":KILL", ":TERM", ":HUP" or ":INT" (default KILL). A second
// variable, named as the first with "_MARK" appended, may name a file to
// which the place is appended (one line) when it is reached, before the
// signal: how a test knows the run got there. Does nothing unless the
// build has cut points.
void Arm(const char* variable);

// True when this build was made with cut points.
bool Enabled();

// A place between two steps: ends the run here when it is the armed one.
// A signal that the run defers (a Shield is up) stays pending and the run
// goes on.
void Point(const char* name);

// Defers SIGHUP, SIGTERM and SIGINT on this thread for its lifetime (and
// in the threads it starts). Shields nest; only the outermost one restores
// the mask. A deferred signal is taken at the end with Take(), or, if
// nobody took it, delivered when the outermost Shield ends (which ends the
// run by its usual action).
class Shield {
 public:
  Shield();
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;

  // The signal that arrived while the step ran (0: none), taken off the
  // pending set so that it no longer ends the run: the caller ends with
  // its own failure instead.
  int Take();

 private:
  bool outer_;
};

// The signal of those a Shield defers that is pending now (0: none), left
// pending: how a long step under a Shield (a dump, a copy) notices that it
// should undo itself and end.
int Pending();

// "SIGHUP" for SIGHUP, and so on.
std::string SignalName(int sig);

}  // namespace cut
