// The one process runner: an argument list (never a shell), standard input,
// a replaced environment, a deadline that kills the whole process group,
// output caps, and no descriptor of ours leaking into the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends runs from another thread: a run given this stops at once when
// `cancel` is called (before or during it), killing what it started.
class Canceller {
 public:
  Canceller();
  // Readable while one of `signals` is pending for us, blocked as over a
  // step that defers them: a run given this ends when such a signal comes,
  // and the signal stays pending for the caller to take. cancel() does
  // nothing on this form.
  explicit Canceller(std::initializer_list<int> signals);
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void cancel();
  int fd() const { return fd_; }  // readable once cancelled

 private:
  int fd_ = -1;
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] is the program's path, unless `path` is set
  std::string path;               // the program to start; empty: argv[0]
  // When set (0 or above), the program started is this open file, which
  // stays the caller's (a copy in memory of a program whose own folder
  // allows no start); `path` or argv[0] only names it in errors.
  int programFd = -1;
  // The child's whole environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string input;                     // written to standard input, then closed
  // When set, standard input is fed from it instead of `input`: it fills up
  // to `len` bytes of `buf` and returns how many, 0 at the end. What it
  // throws ends the child (its whole group) and lands in `inputError`.
  std::function<std::size_t(char* buf, std::size_t len)> inputFrom;
  // When set (0 or above), standard input is this descriptor itself, which
  // stays the caller's: a file the caller opened and checked, so the child
  // reads that file and no other. `input` and `inputFrom` are then unused.
  int stdinFd = -1;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // With a deadline: at it the child alone gets SIGTERM, its output is
  // still read, and its whole group gets SIGKILL this much later, so that
  // it can end its own work (undo a step, say why it stopped). 0: SIGKILL
  // at the deadline.
  std::chrono::milliseconds grace{0};
  // When set, the run ends as at the deadline (its whole group killed,
  // Result::quiet set) once standard output has been silent this long: a
  // child that reports its progress there and stopped reporting is stuck.
  std::chrono::milliseconds quiet{0};
  // The child is killed when the thread that started it ends, also when
  // this program is killed (PR_SET_PDEATHSIG): it never outlives the run.
  // Every child of a one-shot run is so already (oneshot.hpp); this asks it
  // of one child of a daemon too.
  bool endsWithUs = false;
  // Bytes kept of each stream; what follows is read and thrown away so the
  // child never blocks on a full pipe.
  std::size_t stdoutCap = std::numeric_limits<std::size_t>::max();
  std::size_t stderrCap = std::numeric_limits<std::size_t>::max();
  bool keepStderr = true;  // false: standard error goes to /dev/null
  // Standard error into the same pipe as standard output, in the order the
  // child wrote them (Result::out holds both).
  bool mergeStderr = false;
  std::string dir;         // working directory; empty: ours
  // When set, standard output is handed over in pieces as it comes and not
  // kept: a caller that needs only part of a long output never holds it all.
  std::function<void(std::string_view)> onStdout;
  // true: the child leads a process group of its own, and the deadline
  // kills the whole group. false: it stays in ours, so that whoever may kill
  // our group (a runner above us) reaches it too; the deadline kills the
  // child only.
  bool ownGroup = true;
  const Canceller* cancel = nullptr;
};

struct Result {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  bool cancelled = false;
  bool quiet = false;  // ended for silence on standard output
  bool stdoutTruncated = false;
  std::string inputError;  // why `inputFrom` failed; empty when it did not
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0 && !timedOut && !cancelled && inputError.empty(); }
};

// Runs the program to its end, or to the deadline, which covers the whole
// call: reading, the wait for the child's end, and descendants that hold
// its pipes. At the deadline (or on cancel) the child is killed and the
// pipes are no longer read. Throws StartError when it cannot be started.
Result Run(const Spec& spec);

// How a package runs host programs that need a full Spec (standard input,
// merged output): Run by default, a fake in tests.
using SpecRunner = std::function<Result(const Spec&)>;

// The combined output of a run, trimmed, for error texts.
std::string Output(const Result& r);

// An environment of the given entries only ("NAME=value").
inline std::vector<std::string> Env(std::initializer_list<std::string> entries) { return entries; }

}  // namespace proc
