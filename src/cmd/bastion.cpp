#include "cmd/commands.hpp"

namespace cmd {

extern const Node bastionResolveCommand;
extern const Node bastionLookupKeyCommand;
extern const Node bastionVerifyCodeCommand;
extern const Node bastionAuthorizeCommand;
extern const Node bastionSessionStartCommand;
extern const Node bastionSessionEndCommand;
extern const Node bastionAgentAuthCommand;
extern const Node bastionSweepCommand;
extern const Node bastionWebConsumeCommand;
extern const Node bastionObserveConsumeCommand;
extern const Node bastionServe;

namespace {
const Node* const bastionChildren[] = {
    &bastionResolveCommand,     &bastionLookupKeyCommand,   &bastionVerifyCodeCommand, &bastionAuthorizeCommand,
    &bastionSessionStartCommand, &bastionSessionEndCommand, &bastionAgentAuthCommand,  &bastionSweepCommand,
    &bastionWebConsumeCommand,  &bastionObserveConsumeCommand, &bastionServe,
};
}  // namespace

const Node bastionGroup{"bastion", "Questions of the SSH bastion daemon (keys, second factor, authorisation, sessions)",
                        nullptr,   bastionChildren,
                        false,     bastionApp};

}  // namespace cmd
