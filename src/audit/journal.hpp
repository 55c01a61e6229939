// Rows of the audit journal, written for one caller (actor and address).
// A failed insert never fails the work it records.
#pragma once

#include <string_view>

#include "auth/caller.hpp"
#include "store/store.hpp"

namespace audit {

// Widths of the journal's columns, in bytes.
inline constexpr std::size_t actorMax = 80, ipMax = 45, actionMax = 60, targetMax = 120, detailMax = 255;

// Inserts one row through `db` as `caller`; on failure writes a warning on
// standard error and returns.
void record(store::Db& db, const auth::Caller& caller, std::string_view action, std::string_view target,
            std::string_view detail);

// The same over a connection of its own, for callers that hold none.
void recordStandalone(const auth::Caller& caller, std::string_view action, std::string_view target,
                      std::string_view detail);

}  // namespace audit
