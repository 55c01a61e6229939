#include "cmd/commands.hpp"

namespace cmd {

extern const Node bastionServe;

namespace {
const Node* const children[] = {&bastionServe};
}  // namespace

const Node bastionGroup{"bastion", "Questions of the bastion daemon (asked through the broker)", nullptr, children};

}  // namespace cmd
