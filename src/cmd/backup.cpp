#include "cmd/commands.hpp"
#include "cmd/tree.hpp"

namespace cmd {

extern const Node backupDatabaseGroup;
extern const Node backupSettingsGroup;
extern const Node backupRemoteGroup;

namespace {
const Node* const backupChildren[] = {&backupDatabaseGroup, &backupSettingsGroup, &backupRemoteGroup};
}  // namespace

const Node backupGroup{"backup", "Back up tavrion's own database", nullptr, backupChildren, false, adminApp};

}  // namespace cmd
