// What the `portal` commands share: the session flag, the connection and
// the account lock held past the answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/flags.hpp"
#include "portal/session.hpp"

namespace cmd {

// Declares --session ("session token").
std::shared_ptr<std::string> sessionFlag(FlagSet& flags);
// Declares --operator ("operator name").
std::shared_ptr<std::string> operatorFlag(FlagSet& flags);

// How every `portal` command connects: `Open` of the store.
portal::Connect portalConnect();

// Runs `body` holding the account lock, and lets go of it only after the
// answer: a failure is printed here, then the lock is released.
void withAccountLock(const std::string& accountId, const std::function<void()>& body);

}  // namespace cmd
