// Every command group and root command of the program, one per file.
#pragma once

#include "cmd/tree.hpp"

namespace cmd {

extern const Node versionCommand;
extern const Node helpCommand;
extern const Node completionCommand;
extern const Node alertGroup;
extern const Node apiGroup;
extern const Node apiTokenGroup;
extern const Node fleetGroup;
extern const Node userGroup;
extern const Node operatorKeyGroup;
extern const Node dbGroup;
extern const Node auditGroup;
extern const Node brokerGroup;
extern const Node searchGroup;
extern const Node loginHistoryGroup;
extern const Node panelCronGroup;
extern const Node rootAccessGroup;
extern const Node sshKeyGroup;
extern const Node firewallGroup;
extern const Node ipbanGroup;
extern const Node serverGroup;
extern const Node datetimeGroup;
extern const Node motdGroup;
extern const Node backupGroup;
extern const Node updateGroup;
extern const Node logGroup;
extern const Node notificationGroup;
extern const Node webhookGroup;
extern const Node smtpGroup;
extern const Node bastionGroup;
extern const Node terminalGroup;
extern const Node sessionGroup;
extern const Node portalGroup;
extern const Node packageGroup;
extern const Node accountGroup;
extern const Node debugGroup;

}  // namespace cmd
