#include "sshkeys/sshkeys.hpp"

#include <re2/re2.h>

#include "core/text/text.hpp"

namespace sshkeys {

namespace {

const RE2& keyPattern() {
  static const RE2 re(
      "^(?:ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp256|ecdsa-sha2-nistp384|ecdsa-sha2-nistp521|"
      "sk-ssh-ed25519@openssh\\.com|sk-ecdsa-sha2-nistp256@openssh\\.com)"
      " [A-Za-z0-9+/]+={0,3}"
      "(?: [^\\x00-\\x1f\\x7f]{0,100})?$",
      RE2::Quiet);
  return re;
}

}  // namespace

std::string Normalize(std::string_view key) {
  std::string_view k = text::TrimSpace(key);
  if (k.empty() || k.find_first_of("\r\n") != std::string_view::npos) throw KeyError(errSingleLine);
  if (!RE2::FullMatch(re2::StringPiece(k.data(), k.size()), keyPattern())) throw KeyError(errNotPlain);
  return std::string(k);
}

}  // namespace sshkeys
