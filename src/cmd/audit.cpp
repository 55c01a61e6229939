#include "cmd/commands.hpp"

namespace cmd {

extern const Node auditList;
extern const Node auditPrune;

namespace {
const Node* const auditChildren[] = {&auditList, &auditPrune};
}  // namespace

const Node auditGroup{"audit", "Journal of sensitive actions", nullptr, auditChildren, false, adminApp};

}  // namespace cmd
