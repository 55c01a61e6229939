#include <CLI/CLI.hpp>

#include "cmd/commands.hpp"
#include "cmd/tree.hpp"

namespace cmd {

extern const Node backupDatabaseGroup;
extern const Node backupSettingsGroup;

namespace {
const Node* const children[] = {&backupDatabaseGroup, &backupSettingsGroup};
}  // namespace

const Node backupGroup{"backup", "Back up tavrion's own database", nullptr, children, false, adminApp};

}  // namespace cmd
