#include "cmd/audit_log.hpp"
#include "cmd/frame.hpp"
#include "cmd/scope.hpp"

namespace cmd {

auth::Caller caller() {
  const Settings& s = settings();
  return auth::Caller{s.auditActor, s.auditIP, s.rbacRole, s.rbacScope};
}

void audit(store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
  audit::record(db, caller(), action, target, detail);
}

void auditAs(store::Db& db, std::string_view actor, std::string_view action, std::string_view target,
             std::string_view detail) {
  auth::Caller c = caller();
  c.actor = std::string(actor);
  audit::record(db, c, action, target, detail);
}

void auditStandalone(std::string_view action, std::string_view target, std::string_view detail) {
  audit::recordStandalone(caller(), action, target, detail);
}

Condition scopeCond(std::string_view alias) { return auth::scopeCond(caller(), alias); }

Condition scopeCondFor(std::string_view role, std::string_view scope, std::string_view alias) {
  auth::Caller c = caller();
  c.role = std::string(role);
  c.scope = std::string(scope);
  return auth::scopeCond(c, alias);
}

}  // namespace cmd
