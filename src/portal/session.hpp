// The customer space's session frame: the session token and its row, the
// two session checks, the manager rule and the per-account lock. Every
// `portal` command runs inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "store/store.hpp"

namespace portal {

// Opens one connection to the database. The command's working connection
// and the account lock's own connection come from the same one.
using Connect = std::function<store::Db()>;

// A session lives at most 12 hours, never idle more than 2 hours; a pending
// one must be completed within 5 minutes of the login. Measured in seconds
// on the database's clock, each limit strict.
inline constexpr int idleLimit = 7200, ageLimit = 43200, pendingLimit = 300;
inline constexpr int lockWaitSeconds = 10;

// Who a session belongs to.
struct Session {
  std::string accountId;
  std::string username;
  bool verified = false;
};

// `Connect`, with a failure as "db_error"/"connection_failed".
store::Db portalOpen(const Connect& connect);

// "unauthorized"/"invalid_session": the one refusal for an empty, unknown,
// expired or (for `portalSession`) pending session.
[[noreturn]] void refuseSession();

// Accepts a pending session. A session past one of its limits, or of an
// account that is not enabled, is deleted before it is refused; an accepted
// one has its last use moved to now.
Session portalSessionAny(store::Db& db, std::string_view token);
// `portalSessionAny`, refusing a pending session (which is kept).
Session portalSession(store::Db& db, std::string_view token);

// The manager rule of `command`: the account's role must be "manager";
// otherwise (also when the role cannot be read) an audit row
// "portal.<command>.denied" with the detail "role", and
// "forbidden"/"role_forbidden". A few commands name more in the detail.
void requireManager(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view command,
                    std::string_view detail = "role");
// The refusal of the manager rule, for a command that read the role itself.
[[noreturn]] void refuseRole(store::Db& db, const auth::Caller& caller, const Session& s, std::string_view command,
                             std::string_view detail);

// The account lock, the server's named lock "tavrion-acct-<id>" held on a
// connection of its own. Released by `release` or at the end of the value.
class AccountLock {
 public:
  AccountLock(store::Db conn, std::string name);
  AccountLock(AccountLock&&) noexcept;
  AccountLock& operator=(AccountLock&&) = delete;
  AccountLock(const AccountLock&) = delete;
  ~AccountLock();
  // Idempotent; errors are ignored.
  void release();

 private:
  std::unique_ptr<store::Db> conn_;
  std::string name_;
};

// Takes the account lock, waiting up to `waitSeconds`: "db_error"/
// "connection_failed" when its connection cannot be made, "unavailable"/
// "busy" when the lock is not obtained.
AccountLock lockAccount(const Connect& connect, std::string_view accountId, int waitSeconds = lockWaitSeconds);

// Runs `body` holding the account's lock. The command's own form lets go
// only after its answer, failures included; tests take the lock plainly.
using Locked = std::function<void(const std::string& accountId, const std::function<void()>& body)>;

// `portal logout`: deletes the session's row; no check, failures ignored.
void logout(store::Db& db, std::string_view token);

}  // namespace portal
