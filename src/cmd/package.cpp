#include "cmd/commands.hpp"

namespace cmd {

extern const Node packageCreate, packageDelete, packageList, packageSetLimit;

namespace {
const Node* const packageChildren[] = {&packageCreate, &packageDelete, &packageList, &packageSetLimit};
}  // namespace

const Node packageGroup{
    "package", "Packages: the plans a user created through Tavrion can receive", nullptr, packageChildren, false, adminApp};

}  // namespace cmd
