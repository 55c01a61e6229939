// The journal for the run's own caller (--actor, --client-ip): one-shot
// commands have exactly one. Packages take the caller and call src/audit.
#pragma once

#include <string_view>

#include "audit/journal.hpp"
#include "store/store.hpp"

namespace cmd {

inline constexpr std::size_t auditActorMax = audit::actorMax, auditIPMax = audit::ipMax,
                             auditActionMax = audit::actionMax, auditTargetMax = audit::targetMax,
                             auditDetailMax = audit::detailMax;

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
