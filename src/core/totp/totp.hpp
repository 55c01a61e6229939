// Time-based one-time passwords (RFC 6238 over HOTP of RFC 4226): six digits,
// HMAC-SHA1, 30-second steps from the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace totp {

using Clock = std::chrono::system_clock;

// A stored secret that does not decode (or decodes to nothing).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr int64_t stepSeconds = 30;

// 20 random bytes in base32 without padding (32 characters); throws
// secret::RandomError when the random source fails.
std::string GenerateSecret();

// "otpauth://totp/<issuer>:<label>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=.."
std::string ProvisioningURI(std::string_view secret, std::string_view accountLabel, std::string_view issuer);

// The bytes of a secret: trimmed, blanks removed, upper-cased, base32
// without padding (or with the "=" padding that completes the last group of
// eight). An empty result is refused: an empty key would make codes anybody
// can compute.
std::string decodeSecret(std::string_view secret);

// Six digits of HOTP for the counter; throws DecodeError.
std::string code(std::string_view secret, uint64_t counter);

// The step that holds the time t.
int64_t StepAt(Clock::time_point t);

// The step (of now, the one before or the one after, tried in this order)
// whose code equals the submitted one; nothing when none does or the secret
// does not decode.
std::optional<int64_t> VerifyStep(std::string_view secret, std::string_view submittedCode,
                                  Clock::time_point now = Clock::now());

}  // namespace totp
