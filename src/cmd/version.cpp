#include <string>

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {
Action defineVersion(FlagSet&) {
  return [] {
    PrintSuccess("version", {json{{"version", Version}}}, "tavrion version " + std::string(Version));
  };
}
}  // namespace

const Node versionCommand{"version", "Print the tavrion binary version", defineVersion, {}, false, adminApp};

}  // namespace cmd
