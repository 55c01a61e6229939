#include "cmd/commands.hpp"

namespace cmd {

extern const Node alertEvaluateCommand;

namespace {
const Node* const children[] = {&alertEvaluateCommand};
}  // namespace

const Node alertGroup{"alert", "The alerts raised from the servers' reports (evaluate, list, thresholds)", nullptr,
                      children};

}  // namespace cmd
