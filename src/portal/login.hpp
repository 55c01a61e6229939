// Customer login and the account's second factor. Every check of the
// input runs before the database is opened: `connect` is called only once
// the input is sound.
#pragma once

#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "core/totp/totp.hpp"
#include "portal/session.hpp"

namespace portal {

struct Opened {
  std::string token;  // shown once; only its hash is kept
  bool needsTotp = false;
};

// `portal login`: one bcrypt comparison whatever the name, the same refusal
// for an unknown name, a wrong password and a disabled account. The session
// starts pending when the account has a second factor.
Opened login(const Connect& connect, const auth::Caller& caller, std::string_view username,
             std::string_view password);

// `portal totpVerify`: completes a pending session with the account's code.
// Returns the account name.
std::string totpVerify(const Connect& connect, const auth::Caller& caller, std::string_view token,
                       std::string_view code, totp::Clock::time_point now = totp::Clock::now());

struct NewSecret {
  std::string secret, otpauthURL;
};
// A fresh secret and its provisioning URI for `label`;
// "unknown_error"/"secret_generation_failed".
NewSecret newSecret(std::string_view label);
// `portal totpGenerate`: a secret to scan; nothing is kept.
NewSecret totpGenerate(const Connect& connect, std::string_view token);

// `portal totpEnable`: keeps the secret once the code proves it was set up.
void totpEnable(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view secret,
                std::string_view code, totp::Clock::time_point now = totp::Clock::now());

// `portal totpDisable`: turns the second factor off with a current code.
void totpDisable(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view code,
                 totp::Clock::time_point now = totp::Clock::now());

}  // namespace portal
