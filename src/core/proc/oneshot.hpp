// One-shot runs: the host programs a run of a command started end with the
// run, however it ends. A run ended by SIGKILL (a deadline, the OOM killer)
// takes its children with it through their death signal; one ended by
// SIGHUP, SIGTERM or SIGINT (a dropped terminal, a shutdown, Ctrl-C) first
// ends every running child's process group, then runs the steps given to
// OnSignalEnd, then ends as the signal ends a run.
//
// A daemon keeps it off: a child's death signal comes when the *thread*
// that started it ends, and a daemon starts children from worker threads
// that may end before them.
#pragma once

namespace proc {

// Turns it on for the rest of the run: called once at the program's start,
// before any child or thread. A signal whose action was "ignore" when the
// run started (nohup, a background job) stays ignored.
void SetOneShot();
bool OneShot();

// Ends every child being run, with its process group. Safe in a signal
// handler.
void EndChildren();

// A step of the signal path, for as long as the guard lives: `fn(sig, arg)`
// runs after the children were ended and before the run ends. It may do
// only what a signal handler may (no allocation, no lock): remove a folder,
// append a line prepared beforehand. Steps run last added first.
class OnSignalEnd {
 public:
  using Fn = void (*)(int sig, void* arg);
  OnSignalEnd(Fn fn, void* arg);
  ~OnSignalEnd();
  OnSignalEnd(const OnSignalEnd&) = delete;
  OnSignalEnd& operator=(const OnSignalEnd&) = delete;

 private:
  int slot_;
};

}  // namespace proc
