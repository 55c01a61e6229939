#include "cmd/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {
Action defineHelp(FlagSet& flags) {
  auto words = std::make_shared<std::vector<std::string>>();
  flags.option("command", *words, "the command to describe");
  return [words] { writeOut(helpText(*words)); };
}
}  // namespace

const Node helpCommand{"help", "Help about any command", defineHelp};

}  // namespace cmd
