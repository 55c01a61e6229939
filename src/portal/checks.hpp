// The two checks the customer space's manager commands share: the manager
// rule behind the session check, and the proof that the customer holds the
// account's second factor.
#pragma once

#include <string_view>

#include "auth/caller.hpp"
#include "core/totp/totp.hpp"
#include "portal/session.hpp"

namespace portal {

// `portalSession`, then the manager rule of `command` (`requireManager`).
// A session refusal passes on without an audit row.
Session portalManager(store::Db& db, const auth::Caller& caller, std::string_view token, std::string_view command);

// The account's own code, asked before operators are given access: six
// digits ("invalid_code"), a second factor turned on ("unauthorized"/
// "totp_required"), then `checkTOTPFor` on the account, whose refusal is
// journalled as "portal.presence.denied" and passed on.
void portalPresence(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view code,
                    totp::Clock::time_point now = totp::Clock::now());

}  // namespace portal
