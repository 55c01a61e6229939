// The plain public-key rule: one authorized-keys line of a known type, the
// key and an optional comment, without options.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sshkeys {

// A refused key line; the text is the message shown to the user.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* errSingleLine = "the key must be a single line";
inline constexpr const char* errNotPlain = "not a plain SSH public key (type, key, optional comment; no options)";

// The line trimmed of surrounding white space; throws KeyError.
std::string Normalize(std::string_view key);

}  // namespace sshkeys
