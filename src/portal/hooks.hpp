// A customer account's notification destinations: rows of the shared
// destinations table that carry the account's id, named "<account>.<name>",
// subscribed to its devices' alerts, held to the strict URL rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "portal/session.hpp"

namespace portal {

inline constexpr int maxDestinations = 50;
// The event types every destination of an account subscribes to.
inline constexpr const char* accountHookEvents = R"(["alert_opened","alert_resolved"])";

// What `portal hookCreate` was given; `headerValue` came on standard input.
struct NewHook {
  std::string name, email, url, method = "POST", headerKey, headerValue;
};

// `portal hookCreate`: every check of the input runs before `connect` is
// called; the manager rule, then under the account lock the address, the
// limit and the insert. `answer` runs under the lock.
void hookCreate(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                const NewHook& h, const std::function<void()>& answer);

// `portal hookList`: by name, the account's prefix left out, never a
// header value. "db_error"/"query_failed".
std::vector<text::json> hookList(store::Db& db, const Session& s);

// `portal hookDelete`.
void hookDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name);

// `portal hookState`: `state` is checked before `connect` is called; a
// destination already in that state is a success.
void hookState(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name,
               std::string_view state);

}  // namespace portal
