// What a customer sees and looks after in its own account: the profile,
// restarts of services on its servers and what became of them, a new
// password, and the keys it connects with as itself on the bastion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "portal/session.hpp"

namespace portal {

// An account has at most this many restart requests open (pending or sent).
inline constexpr int64_t maxOpenRestarts = 5;
// `portal actions` shows this many of the newest requests.
inline constexpr int64_t actionsShown = 20;

// `portal profile`: the account, its package's limits and the servers it sees.
text::json profile(const Connect& connect, std::string_view token);

// "validation_error"/"invalid_action" unless `unit` is a service unit.
void checkRestartUnit(std::string_view unit);

struct Queued {
  std::string id, server, unit;
};
// `portal restart`: the unit first, then the session; under the account's
// lock the role, the server, its consent and the cap of open requests, then
// the request. `answer` runs while the lock is still held.
void restart(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view server,
             std::string_view unit, const Locked& locked, const std::function<void(const Queued&)>& answer);

// `portal actions`: the newest requests of the account, finished ones too.
std::vector<text::json> actions(const Connect& connect, std::string_view token);

// `portal passwordRegenerate`: the current password, then a new generated
// one, shown once; every other session of the account ends.
std::string passwordRegenerate(const Connect& connect, const auth::Caller& caller, std::string_view token,
                               std::string_view current);

// `portal ownerKeys`: the keys of the operator that stands for the account.
std::vector<text::json> ownerKeys(const Connect& connect, std::string_view token);

// The bastion login of the account itself: "<account>-<account>".
inline std::string ownerLogin(std::string_view account) {
  return std::string(account) + "-" + std::string(account);
}

}  // namespace portal
