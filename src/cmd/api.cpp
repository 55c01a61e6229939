#include "cmd/commands.hpp"

namespace cmd {

extern const Node apiExecCommand;

namespace {
const Node* const children[] = {&apiExecCommand};
}  // namespace

const Node apiGroup{"api", "Entry point of the HTTP API", nullptr, children, true, apiApp};

}  // namespace cmd
