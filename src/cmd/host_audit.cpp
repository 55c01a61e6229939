#include "cmd/host_audit.hpp"

#include <optional>

#include "cmd/audit_log.hpp"
#include "store/store.hpp"

namespace cmd {

void auditIfReachable(std::string_view action, std::string_view target, std::string_view detail) {
  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception&) {
    return;
  }
  audit(*db, action, target, detail);
}

}  // namespace cmd
