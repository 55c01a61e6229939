// The one process runner: an argument list (never a shell), standard input,
// a replaced environment, a deadline that kills the whole process group,
// output caps, and no descriptor of ours leaking into the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace proc {

struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's whole environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string input;                     // written to standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // Bytes kept of each stream; what follows is read and thrown away so the
  // child never blocks on a full pipe.
  std::size_t stdoutCap = std::numeric_limits<std::size_t>::max();
  std::size_t stderrCap = std::numeric_limits<std::size_t>::max();
  bool keepStderr = true;  // false: standard error goes to /dev/null
  // Standard error into the same pipe as standard output, in the order the
  // child wrote them (Result::out holds both).
  bool mergeStderr = false;
  std::string dir;         // working directory; empty: ours
};

struct Result {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  bool stdoutTruncated = false;
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs the program to its end. Throws StartError when it cannot be started.
Result Run(const Spec& spec);

// How a package runs host programs: Run by default, a fake in tests.
using Runner = std::function<Result(const Spec&)>;

// The program's path on the search path (PATH, else the usual folders);
// nullopt when there is none. A name with a "/" is returned as it is.
std::optional<std::string> LookPath(std::string_view name);

// The combined output of a run, trimmed, for error texts.
std::string Output(const Result& r);

// An environment of the given entries only ("NAME=value").
inline std::vector<std::string> Env(std::initializer_list<std::string> entries) { return entries; }

}  // namespace proc
