// The disk a customer account uses on the panel against what its package
// grants, and how long the measure history of its devices is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "portal/session.hpp"

namespace portal {

inline constexpr int64_t minRetentionDays = 1, maxRetentionDays = 90;

// `portal usage`: the three parts of the use, their sum, the quota (0 for
// none) and the retention.
text::json usage(const Connect& connect, std::string_view token, const std::string& recordingsDir);

// "validation_error"/"invalid_retention" outside 1 to 90 days.
void checkRetention(int64_t days);

// `portal retentionSet`: the days before the database, then the session and
// the manager rule.
void retentionSet(const Connect& connect, const auth::Caller& caller, std::string_view token, int64_t days);

}  // namespace portal
