#include "cmd/commands.hpp"

namespace cmd {

extern const Node dbMigrateCommand;

namespace {
const Node* const children[] = {&dbMigrateCommand};
}  // namespace

const Node dbGroup{"db", "Manage tavrion's own database", nullptr, children};

}  // namespace cmd
