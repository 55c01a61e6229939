#include "cmd/commands.hpp"

namespace cmd {

extern const Node alertEvaluateCommand;
extern const Node alertListCommand;
extern const Node alertSettingsCommand;
extern const Node alertSetSettingCommand;

namespace {
const Node* const alertChildren[] = {&alertEvaluateCommand, &alertListCommand, &alertSettingsCommand,
                                &alertSetSettingCommand};
}  // namespace

const Node alertGroup{"alert", "The alerts raised from the servers' reports (evaluate, list, thresholds)", nullptr,
                      alertChildren, false, adminApp};

}  // namespace cmd
