// Rows of the audit journal. The actor and the address are the run's
// settings (--actor, --client-ip); a failed insert never fails the command.
#pragma once

#include <string_view>

#include "store/store.hpp"

namespace cmd {

// Widths of the journal's columns, in bytes.
inline constexpr std::size_t auditActorMax = 80, auditIPMax = 45, auditActionMax = 60, auditTargetMax = 120,
                             auditDetailMax = 255;

// Inserts one row through `db`; on failure writes a warning on standard
// error and returns.
void audit(store::Db& db, std::string_view action, std::string_view target, std::string_view detail);

// The same under another actor than the run's (the scheduler acting for
// the author of a stored request).
void auditAs(store::Db& db, std::string_view actor, std::string_view action, std::string_view target,
             std::string_view detail);

// The same over a connection of its own, for callers that hold none.
void auditStandalone(std::string_view action, std::string_view target, std::string_view detail);

}  // namespace cmd
