// The command tree. Each node is a constant: the whole tree costs nothing at
// start, and a run builds parser objects only along the path it takes.
#pragma once

#include <functional>
#include <span>

namespace CLI {
class App;
}

namespace cmd {

// What a command does once its flags are read.
using Action = std::function<void()>;

struct Node {
  const char* name;
  const char* help;
  // Declares the command's flags on `app` and returns its action; null for
  // a group, which prints its help.
  Action (*define)(CLI::App& app) = nullptr;
  std::span<const Node* const> children = {};
  bool hidden = false;
};

// The root's children, listed in commands.cpp.
std::span<const Node* const> rootCommands();

// Runs the command tree on the arguments (without the program name);
// returns the exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
