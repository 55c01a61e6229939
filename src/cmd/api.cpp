#include "cmd/commands.hpp"

namespace cmd {

extern const Node apiExecCommand;

namespace {
const Node* const apiChildren[] = {&apiExecCommand};
}  // namespace

const Node apiGroup{"api", "Entry point of the HTTP API", nullptr, apiChildren, true, apiApp};

}  // namespace cmd
