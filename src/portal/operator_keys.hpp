// An account operator's SSH keys and its second-factor secret. The account's
// own name designates the owner operator: its keys are the account's own
// keys on the bastion.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "bastion/keys.hpp"
#include "core/totp/totp.hpp"
#include "portal/operators.hpp"
#include "portal/session.hpp"

namespace portal {

struct KeyAdded {
  std::string name, fingerprint;
};

// `portal operatorKeyAdd`: the name and the key line are checked before
// `connect` is called; then the manager rule and the account's `code`; the
// limit and the insert run under the account lock, and so does `answer`.
void operatorKeyAdd(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                    std::string_view operatorName, std::string_view keyName, std::string_view code,
                    std::string_view keyLine, const std::function<void(const KeyAdded&)>& answer,
                    totp::Clock::time_point now = totp::Clock::now());

// The part of `operatorKeyAdd` after its checks: under the account lock,
// the operator, the limit, the insert, the audit row and `answer`.
void addOperatorKey(store::Db& db, const Locked& locked, const auth::Caller& caller, const Session& s,
                    std::string_view operatorName, std::string_view keyName, const bastion::ParsedKey& key,
                    const std::function<void(const KeyAdded&)>& answer);

// `portal operatorKeyDelete`: only a key of that operator of the account.
void operatorKeyDelete(const Connect& connect, const auth::Caller& caller, std::string_view token,
                       std::string_view operatorName, std::string_view keyId);

// `portal operatorTotpReset`: a new secret, the brake's counters cleared.
OperatorSecret operatorTotpReset(const Connect& connect, const auth::Caller& caller, std::string_view token,
                                 std::string_view operatorName, std::string_view code,
                                 totp::Clock::time_point now = totp::Clock::now());

}  // namespace portal
