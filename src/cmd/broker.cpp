#include "cmd/commands.hpp"

namespace cmd {

extern const Node brokerServe;

namespace {
const Node* const brokerChildren[] = {&brokerServe};
}  // namespace

const Node brokerGroup{"broker", "The service that runs the web apps' commands (started by systemd)", nullptr, brokerChildren,
                       true};

}  // namespace cmd
