// Host programs by name: looked up on the search path and run through the one
// runner, their outcome as text. Packages that drive a host program take a
// `Runner` so that tests put a fake in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

class Canceller;

struct Call {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // As Spec's: silence on standard output that ends the run, a child that
  // never outlives us, and a canceller.
  std::chrono::milliseconds quiet{0};
  bool endsWithUs = false;
  const Canceller* cancel = nullptr;
  bool withStderr = true;                // standard error appended to the output
  std::size_t cap = 16u << 20;           // bytes of output kept; the rest is read and dropped
  // When set, standard output is handed over in pieces and not kept.
  std::function<void(std::string_view)> onOutput;
  // When set (0 or above), standard input is this descriptor, which stays
  // the caller's; else it is empty.
  int stdinFd = -1;
  // When set (0 or above), the program started is this open file (see
  // Spec::programFd); `program` only names it.
  int programFd = -1;
};

struct Ran {
  std::string out;
  // Empty when the program started and ended with status 0 within its
  // deadline; else "exit status N", "signal: N", "killed at the time limit",
  // "killed after N s without output", "cancelled" or why it could not
  // start.
  std::string error;
  int exitCode = -1;  // -1 when it did not start or ended by a signal
  bool started = false;
  bool quiet = false;      // ended for silence on standard output
  bool cancelled = false;  // ended by its canceller
  bool ok() const { return error.empty(); }
};

using Runner = std::function<Ran(const Call&)>;

// The real runner: the environment is inherited, no shell.
Ran RunHost(const Call& call);

// The first executable `name` in the directories of PATH (a name holding
// "/" is returned as it is); empty when there is none.
std::string LookPath(std::string_view name);
// LookPath, or `fallback` when there is none.
inline std::string LookPathOr(std::string_view name, std::string fallback) {
  std::string p = LookPath(name);
  return p.empty() ? fallback : p;
}

}  // namespace proc
