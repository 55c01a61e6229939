#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"

namespace cmd {

namespace {
Action define(FlagSet& flags) {
  auto words = std::make_shared<std::vector<std::string>>();
  flags.option("command", *words, "the command to describe");
  return [words] {
    auto root = makeRoot();
    std::vector<Built> path;
    buildPath(*root, *words, path);
    std::cout << path.back().app->help();
  };
}
}  // namespace

const Node helpCommand{"help", "Help about any command", define};

}  // namespace cmd
