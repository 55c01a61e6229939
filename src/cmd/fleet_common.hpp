// What the fleet commands share: the run's connection, scope and journal.
#pragma once

#include <optional>

#include "cmd/audit_log.hpp"
#include "cmd/frame.hpp"
#include "cmd/scope.hpp"
#include "fleet/servers.hpp"
#include "store/store.hpp"

namespace cmd {

inline store::Db openFleetDb() {
  try {
    return store::Open();
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
}

// The run's tag scope for the alias "s".
inline fleet::Scope fleetScope() {
  Condition c = scopeCond("s");
  return fleet::Scope{std::move(c.sql), std::move(c.values)};
}

inline fleet::Audit fleetAudit() {
  return [](store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
    audit(db, action, target, detail);
  };
}

}  // namespace cmd
