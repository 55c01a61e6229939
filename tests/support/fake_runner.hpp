// A stand-in for the host program runner: answers by program name (and, when
// given, the first argument), records every call, and runs nothing.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/proc/host.hpp"

namespace testing_support {

class FakeRunner {
 public:
  using Answer = std::function<proc::Ran(const proc::Call&)>;

  // Output and exit status for `program` (with `firstArg` when not empty).
  void on(const std::string& program, const std::string& firstArg, std::string out, int status = 0) {
    answers_[key(program, firstArg)] = [out, status](const proc::Call&) {
      proc::Ran r;
      r.started = true;
      r.exitCode = status;
      r.out = out;
      if (status != 0) r.error = "exit status " + std::to_string(status);
      return r;
    };
    stderrOnly_.erase(key(program, firstArg));
  }
  void on(const std::string& program, const std::string& firstArg, Answer a) {
    answers_[key(program, firstArg)] = std::move(a);
    stderrOnly_.erase(key(program, firstArg));
  }
  // As `on`, the output being the program's standard error: kept as the
  // output also when the caller takes standard output in pieces.
  void onStderr(const std::string& program, const std::string& firstArg, std::string err, int status) {
    on(program, firstArg, std::move(err), status);
    stderrOnly_.insert(key(program, firstArg));
  }

  // Every call as one line: the program and its arguments joined by blanks.
  const std::vector<std::string>& calls() const { return calls_; }
  std::vector<proc::Call> fullCalls;

  proc::Runner runner() {
    return [this](const proc::Call& c) {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      calls_.push_back(line);
      fullCalls.push_back(c);
      std::string first = c.args.empty() ? "" : c.args[0];
      auto it = answers_.find(key(c.program, first));
      if (it == answers_.end()) it = answers_.find(key(c.program, ""));
      bool errOnly = it != answers_.end() && stderrOnly_.count(it->first);
      if (it == answers_.end()) {
        proc::Ran r;
        r.error = "exec: \"" + c.program + "\": executable file not found in $PATH";
        return r;
      }
      proc::Ran r = it->second(c);
      if (c.onOutput && !errOnly) {
        c.onOutput(r.out);
        r.out.clear();
      }
      return r;
    };
  }

 private:
  static std::string key(const std::string& p, const std::string& a) { return p + '\0' + a; }
  std::map<std::string, Answer> answers_;
  std::set<std::string> stderrOnly_;
  std::vector<std::string> calls_;
};

}  // namespace testing_support
