// The command tree. Each node is a constant: the whole tree costs nothing at
// start, and a run builds parser objects only along the path it takes.
#pragma once

#include <functional>
#include <span>

namespace cmd {

class FlagSet;

// What a command does once its flags are read.
using Action = std::function<void()>;

// Who may run a command from outside: which broker applications, and which
// roles of the administrators' space. The broker and the role tables keep
// their own lists (they are read per request and must not need the tree);
// a test walks the tree and holds them to these rules.
namespace apps {
inline constexpr unsigned char admin = 1, user = 2, api = 4, bastion = 8;
// No application may run it, whatever its group's rules say.
inline constexpr unsigned char none = 0x80;
}  // namespace apps

struct Rules {
  // The broker applications that may run the command (apps::*); 0 takes
  // the rules' applications of the group above.
  unsigned char apps = 0;
  // The least role that may run it: "reader", "operator" or "admin".
  const char* role = "admin";
  // A reader or an operator may run it for their own account (--username=).
  bool self = false;
  // A caller that is no enabled operator may run it: the steps of signing in.
  bool login = false;
};

inline constexpr Rules adminApp{.apps = apps::admin};
inline constexpr Rules userApp{.apps = apps::user};
inline constexpr Rules apiApp{.apps = apps::api};
inline constexpr Rules bastionApp{.apps = apps::bastion};
inline constexpr Rules noApp{.apps = apps::none};
inline constexpr Rules readers{.role = "reader"};
inline constexpr Rules operators{.role = "operator"};
inline constexpr Rules ownAccount{.self = true};
inline constexpr Rules signIn{.self = true, .login = true};

struct Node {
  const char* name;
  const char* help;
  // Declares the command's flags and returns its action; null for a group,
  // which prints its help.
  Action (*define)(FlagSet& flags) = nullptr;
  std::span<const Node* const> children = {};
  bool hidden = false;
  Rules rules = {};
  // A long-running service (`broker serve`, `bastion serve`): it starts
  // children from worker threads that may end before them, so they are not
  // ended with the thread that started them as a one-shot run's are.
  bool daemon = false;
};

// The root's children, listed in commands.cpp.
std::span<const Node* const> rootCommands();

// Runs the command tree on the arguments (without the program name);
// returns the exit status. `entry`: this is the program's own start, where
// a one-shot command's host programs end with its run (proc::SetOneShot);
// a test that runs a command in its own process leaves it false.
int Execute(int argc, char** argv, bool entry = false);

}  // namespace cmd
