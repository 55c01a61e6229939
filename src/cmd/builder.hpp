// Builds parser objects for nodes of the command tree.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cmd/tree.hpp"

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

}  // namespace cmd
