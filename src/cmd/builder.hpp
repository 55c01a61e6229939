// Builds parser objects for nodes of the command tree. The parser's own
// header is included by the files that use its objects (builder.cpp and
// root.cpp) and no other: each file that includes it builds a set of its
// shared objects at every start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/tree.hpp"

namespace CLI {
class App;
}

namespace cmd {

struct Built {
  CLI::App* app;
  const Node* node;
  Action action;  // empty for a group or a stub
};

// The root parser with the persistent flags bound to the run settings.
std::unique_ptr<CLI::App> makeRoot();

// Adds `n` under `parent`. With `full` the command's flags are declared;
// without, it is a stub that only names the command (for help listings).
CLI::App* addNode(CLI::App& parent, const Node& n, bool full, std::vector<Built>* out);

// Adds every node below `parent` with its flags (help and completion).
void addAll(CLI::App& parent, std::span<const Node* const> children, std::vector<Built>* out);

// Follows the command words of `args` down the tree from the root, adding
// the nodes on the way with their flags, then stubs for the children of the
// last one. `out` receives the path, the root first (with node nullptr).
void buildPath(CLI::App& root, const std::vector<std::string>& args, std::vector<Built>& out);

// The help of the command that `words` name (the root's for none).
std::string helpText(const std::vector<std::string>& words);

// The bash completion's cases: one line per command path, with the words
// that may follow it.
std::string completionCases();

}  // namespace cmd
