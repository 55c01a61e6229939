// Reading one SSH public key line: the plain-key rule, then the key itself,
// with OpenSSH's SHA256 fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "sshkeys/sshkeys.hpp"

namespace bastion {

struct ParsedKey {
  std::string line;         // the normalised line
  std::string fingerprint;  // "SHA256:" and 43 characters of base64
};

inline constexpr const char* errInvalidKey = "not a valid SSH public key";

// Throws sshkeys::KeyError with the text to show.
ParsedKey ParseKey(std::string_view line);

// At most this many keys per operator, of the staff or of an account.
inline constexpr int maxKeysPerOperator = 10;

// A key as an operator adds it: its name must match `sshKeyNameRe`
// ("validation_error"/"invalid_name") and its line pass `ParseKey`
// ("validation_error"/"invalid_key" with the parser's text).
ParsedKey checkNewKey(std::string_view name, std::string_view line);

// The refusal of one key too many: "validation_error"/"too_many_keys".
[[noreturn]] void refuseTooManyKeys();

// "SHA256:" and the unpadded base64 of the SHA-256 of a key's wire blob.
std::string FingerprintSHA256(std::string_view blob);

}  // namespace bastion
