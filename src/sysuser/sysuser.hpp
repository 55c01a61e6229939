// The Linux user of a customer account: "tc-" and the account name, with a
// private home under the install root's `accounts`. It exists to own the
// home and cannot log in. Only the host's own `useradd` and `userdel` change
// the user database; what touches the host comes in through `Host`.
//
// The home belongs to the customer's user, so what is inside it, and what
// stands at its name, is not ours to trust: the home is changed through a
// descriptor opened without following a link, and removed without ever
// following one (a link found there is removed itself, never its target).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proc/host.hpp"

namespace sysuser {

inline constexpr const char* userPrefix = "tc-";
inline constexpr const char* userComment = "Tavrion customer account";
inline constexpr const char* loginShell = "/usr/sbin/nologin";

struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A user database entry: its ids, comment (GECOS), home and shell.
struct Entry {
  Ids ids;
  std::string comment, home, shell;
};

struct Host {
  proc::Runner run = proc::RunHost;
  // The user database entry of a Linux user name; nullopt when there is none.
  std::function<std::optional<Entry>(const std::string& user)> lookup;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real host: the runner, getpwnam_r and a real wait.
Host RealHost();

// "tc-" followed by the account name.
std::string UserName(const std::string& account);
// The home: root, "accounts", the account name.
std::string HomePath(const std::string& root, const std::string& account);

// Makes sure the user and its home exist with the user as owner and mode
// 0700; safe to repeat. A user of that name is taken only when it is one
// this system made (its comment, the account's home, the no-login shell):
// what an earlier run left. Nothing is undone on a failure: running it
// again finishes the work. Failures are thrown as std::runtime_error.
void Create(const Host& host, const std::string& root, const std::string& account);

// Removes the account's home and the user; an absent user is no error. A
// user that is not this system's is left as it is (and said so, after the
// home went). Only the account's home is removed, never a home the user
// database names elsewhere.
void Delete(const Host& host, const std::string& root, const std::string& account);

// The user's ids; throws when the user database has no such user.
Ids Lookup(const Host& host, const std::string& account);

// Whether the user exists now.
bool Exists(const Host& host, const std::string& account);

// Runs one user-management program, repeating a run whose output mentions
// the user database's lock (10 runs, 300 ms apart).
void runLocked(const Host& host, const std::string& name, const std::vector<std::string>& args);

}  // namespace sysuser
