#include "cmd/commands.hpp"

namespace cmd {

extern const Node operatorKeyCreate, operatorKeyList, operatorKeyListAll, operatorKeyDelete, operatorKeyRevokeAll;

namespace {
const Node* const operatorKeyChildren[] = {&operatorKeyCreate, &operatorKeyList, &operatorKeyListAll, &operatorKeyDelete,
                                &operatorKeyRevokeAll};
}  // namespace

const Node operatorKeyGroup{
    "operatorKey", "The SSH public keys an operator signs in to the bastion with", nullptr, operatorKeyChildren, false, adminApp};

}  // namespace cmd
