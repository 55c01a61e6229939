// Actions handed out by the panel, run only within what the server's own
// administrator allows through the consent files.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/tls.hpp"
#include "core/text/json.hpp"

namespace agent {

// What a program left behind. `error` is empty when it ran and ended with
// status 0 within its deadline.
struct RunOutput {
  std::string out;
  std::string err;
  std::string error;
  std::string combined() const { return out + err; }
};

struct Action {
  std::string ID, Action, Param;
};

struct Outcome {
  bool ok = false;
  std::string message;
  std::function<void()> after;  // run once the result is posted (a reboot)
};

// The action runner. Its operations touch the host and are replaced in tests.
struct Executor {
  Paths paths;
  std::function<std::optional<std::string>(const std::string& path)> ReadFile;
  std::function<bool(const std::string& path)> Exists;
  // Runs the program `name` (looked up in PATH) with `args`, no shell,
  // killing its process group at the deadline.
  std::function<RunOutput(Deadline deadline, const std::string& name, const std::vector<std::string>& args)> Run;
  // Empty: the user counts as missing.
  std::function<bool(const std::string& name)> UserExists;
  // The pause before the reboot.
  std::function<void(std::chrono::milliseconds)> Sleep;

  std::vector<std::string> Capabilities() const;
  bool unitAllowed(const std::string& unit) const;
  Outcome Do(const Action& a) const;
};

Executor NewExecutor(const Paths& p);

// The real program runner behind `Executor::Run`.
RunOutput runProgram(Deadline deadline, const std::string& name, const std::vector<std::string>& args);

// Whether the name has the form of a unit that may be restarted at all, and
// whether it is one of the units allowed without being listed.
bool matchesUnitRe(const std::string& unit);
bool matchesDefaultUnits(const std::string& unit);

std::string firstLine(const std::string& out, const std::string& err);

// Posts one result record; throws Error when the post fails.
using ResultPoster = std::function<void(const text::json& record)>;

// Runs the actions of a successful report answer in order, posting each
// result at once and running a reboot's after-step after its post.
void runActions(const text::json& answer, const Executor& ex, const ResultPoster& post, std::ostream& log);

}  // namespace agent
