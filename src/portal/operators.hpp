// Account operators: the people a customer account lets into some of its
// devices through the bastion, each with its own login, second factor and
// keys. The row standing for the account itself (the owner operator) is
// never listed, counted or created here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "core/totp/totp.hpp"
#include "portal/session.hpp"

namespace portal {

// At most this many devices in one assignment.
inline constexpr std::size_t maxAssignedDevices = 200;

// "<account>-<operator>": the login the bastion knows an operator by.
std::string operatorLogin(std::string_view account, std::string_view name);

struct OperatorSecret {
  std::string name, login, secret, otpauthURL;
};
text::json secretItem(const OperatorSecret& s);
// A new second-factor secret for the operator `name` of the account, with
// its provisioning URI; "unknown_error"/"secret_generation_failed".
OperatorSecret newOperatorSecret(std::string_view account, std::string_view name);

// `portal operatorCreate`: the name is checked before `connect` is called;
// then the manager rule, the account's code, and under the account lock
// the package's limit and the insert. `answer` runs under the lock.
void operatorCreate(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                    std::string_view name, std::string_view code,
                    const std::function<void(const OperatorSecret&)>& answer,
                    totp::Clock::time_point now = totp::Clock::now());

// The part of `operatorCreate` after its checks: under the account lock,
// the package's limit, the account's own name refused, the insert, the
// audit row and `answer`.
void addOperator(store::Db& db, const Locked& locked, const auth::Caller& caller, const Session& s,
                 std::string_view name, const std::function<void(const OperatorSecret&)>& answer);

// `portal operatorList`: the account operators by name with their devices
// and keys. "db_error"/"query_failed".
std::vector<text::json> operatorList(store::Db& db, const Session& s);

// `portal operatorDelete`.
void operatorDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name);

// `portal operatorState`: `state` is checked before `connect` is called.
void operatorState(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name,
                   std::string_view state);

// The entries of --devices, checked: an empty text gives none. Throws
// before any database work.
std::vector<std::string> parseDevices(std::string_view devices);

// `portal operatorAssign`: replaces the operator's devices in one
// transaction; returns the entries as given.
std::vector<std::string> operatorAssign(const Connect& connect, const auth::Caller& caller, std::string_view token,
                                        std::string_view name, std::string_view devices);

}  // namespace portal
