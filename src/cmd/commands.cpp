#include "cmd/commands.hpp"

namespace cmd {

namespace {
const Node* const root[] = {
    &versionCommand,
    &helpCommand,
    &completionCommand,
    &alertGroup,
    &apiGroup,
    &apiTokenGroup,
    &fleetGroup,
    &userGroup,
    &operatorKeyGroup,
    &dbGroup,
    &auditGroup,
    &brokerGroup,
    &searchGroup,
    &loginHistoryGroup,
    &panelCronGroup,
    &rootAccessGroup,
    &sshKeyGroup,
    &firewallGroup,
    &ipbanGroup,
    &serverGroup,
    &datetimeGroup,
    &motdGroup,
    &logGroup,
    &notificationGroup,
    &webhookGroup,
    &smtpGroup,
    &bastionGroup,
    &terminalGroup,
    &sessionGroup,
    &portalGroup,
    &backupGroup,
    &updateGroup,
    &packageGroup,
    &accountGroup,
    &debugGroup,
};
}  // namespace

std::span<const Node* const> rootCommands() { return root; }

}  // namespace cmd
