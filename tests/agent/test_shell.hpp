// The shell the agent's session tests run: /bin/sh with a fixed prompt and
// the terminal type asked for, followed by `args`.
#pragma once

#include <string>
#include <vector>

#include "agent/session.hpp"

inline agent::ShellCmdFn sh(std::vector<std::string> args = {}) {
  return [args](const std::string& term) {
    std::vector<std::string> argv = {"/usr/bin/env", "TERM=" + term, "PS1=$ ", "/bin/sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
}
