// What the cut tables share: a run of the built `tavrion` ended at a named
// place between two of its steps (the test build's cut points), and the
// checks every row makes after it and after the next ordinary run: the
// place was reached, no process the run started is left, no unfinished
// file is left where the next run has been.
//
// Each file of this folder is one table (a subsystem's commands). Every
// place the sources name with cut::Point is a row of some table here
// (places_test.cpp checks that), so a place added without a row fails.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"
#include "support.hpp"

// At file scope: declared in a function of the namespace, it would name a
// variable of the namespace, which nothing defines.
extern char** environ;

namespace cuts {

// The signals a row is cut by: SIGKILL (a deadline, the OOM killer, power)
// and those a host sends at a shutdown or a dropped terminal.
struct Signal {
  const char* name;  // as TAVRION_CUT_AT takes it
  int number;
};
inline const std::vector<Signal>& Kill() {
  static const std::vector<Signal> s{{"KILL", SIGKILL}};
  return s;
}
inline const std::vector<Signal>& KillAndHangUp() {
  static const std::vector<Signal> s{{"KILL", SIGKILL}, {"HUP", SIGHUP}, {"TERM", SIGTERM}};
  return s;
}

// Orphans of a cut run come to this process (it is their subreaper), where
// Leftovers finds them. Called once, before the first run.
inline void AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// This process's children that are not in `known` (the test's own
// daemons): what a cut run left running, as "pid command line". Each is
// killed and reaped once named, so one row's leftovers do not fail the
// next.
inline std::vector<std::string> Leftovers(const std::set<pid_t>& known = {}) {
  std::vector<std::string> out;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || known.count(pid)) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != self) continue;
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    std::string cmd = testing_support::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    out.push_back(std::to_string(pid) + " " + cmd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::closedir(d);
  return out;
}

// Every name under `dir` (the folder itself not included) whose last part
// matches `pattern`, relative to `dir`.
inline std::vector<std::string> NamesMatching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  std::regex re(pattern);
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), re))
      out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

// True when the built program was made with cut points (the project's
// test builds): a place it cannot read makes it exit 125 at once.
inline bool ProgramCuts() {
  static int known = -1;
  if (known < 0) known = testing_support::RunTavrion({"version"}, "", {"TAVRION_CUT_AT=x:NONE"}).exitCode == 125;
  return known == 1;
}
#define CUTS_REQUIRE_CUT_POINTS() \
  if (!::cuts::ProgramCuts()) GTEST_SKIP() << "this build of tavrion has no cut points"

// One run of the built program cut at `place` by `sig`.
struct Cut {
  proc::Result run;
  bool reached = false;  // the run got to the place (its mark was written)
};

// Runs `tavrion args...` (after `prefix`, e.g. nsenter into a private host,
// when given) with the place armed; `mark` is a scratch file of the test's.
inline Cut RunCut(const std::vector<std::string>& args, const std::string& place, const Signal& sig,
                  const std::string& mark, const std::string& input = "",
                  const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& prefix = {}) {
  std::filesystem::remove(mark);
  std::vector<std::string> env = extraEnv;
  env.push_back("TAVRION_CUT_AT=" + place + ":" + sig.name);
  env.push_back("TAVRION_CUT_AT_MARK=" + mark);
  Cut c;
  if (prefix.empty()) {
    c.run = testing_support::RunTavrion(args, input, env);
  } else {
    // The wrapper keeps our environment, with the place added; a variable
    // given replaces ours of that name (a second copy would be ignored).
    proc::Spec s;
    s.argv = prefix;
    s.argv.push_back(testing_support::TavrionBin());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.input = input;
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string var = *p;
      std::string name = var.substr(0, var.find('=') + 1);
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) e.push_back(var);
    }
    e.insert(e.end(), env.begin(), env.end());
    s.env = e;
    c.run = proc::Run(s);
  }
  // The mark names the place without the time it was asked for ("@N").
  std::ifstream in(mark);
  for (std::string line; std::getline(in, line);) c.reached = c.reached || line == place.substr(0, place.find('@'));
  return c;
}

// What a row's run must show: it reached the place, it was ended there (by
// the signal, or, where the step defers it, with its failure), and it did
// not hang on to its output.
inline void ExpectCut(const Cut& c, const std::string& place, const Signal& sig) {
  EXPECT_TRUE(c.reached) << place << ":" << sig.name << " was never reached:\n" << c.run.out << c.run.err;
  EXPECT_FALSE(c.run.timedOut) << place << ":" << sig.name << ": something the run left held its output";
  EXPECT_NE(c.run.exitCode, 0) << place << ":" << sig.name << " ended the run as a success:\n" << c.run.out;
}

}  // namespace cuts
