#include "cmd/commands.hpp"

namespace cmd {

extern const Node dbMigrateCommand;

namespace {
const Node* const dbChildren[] = {&dbMigrateCommand};
}  // namespace

const Node dbGroup{"db", "Manage tavrion's own database", nullptr, dbChildren};

}  // namespace cmd
