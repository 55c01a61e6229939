// The alerts of a customer account's own devices and its own thresholds.
// The thresholds, their ranges and the value check are the fleet's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "portal/session.hpp"

namespace portal {

inline constexpr int accountAlertLimit = 100;

// The alerts of the servers the account owns (not those an administrator
// only let it see): open ones first, then resolved ones, each newest first,
// at most `accountAlertLimit`. "db_error"/"query_failed".
std::vector<text::json> accountAlerts(store::Db& db, std::string_view accountId);

struct SettingSaved {
  text::json item;   // {name, value}
  std::string text;  // "saved" or "restored"
};

// `portal alertSettingSet`: the name is checked before `connect` is called;
// an empty value removes the account's override.
SettingSaved alertSettingSet(const Connect& connect, const auth::Caller& caller, std::string_view token,
                             std::string_view name, std::string_view value);

}  // namespace portal
