// Validation patterns shared by the command code, each compiled once, on
// first use. All are RE2 syntax; `Matches` is a whole-string match.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace patterns {

const RE2& operatorNameRe();
const RE2& totpCodeRe();
const RE2& sessionIDPattern();
const RE2& searchTextRe();
const RE2& sshKeyNameRe();
inline const RE2& portalHookNameRe() { return sshKeyNameRe(); }
const RE2& bastionLoginRe();
const RE2& sessionIDRe();
const RE2& unitNameRe();
const RE2& smtpHostPattern();
const RE2& accountNameRe();
const RE2& accountOperatorNameRe();
const RE2& packageNameRe();
const RE2& hostnameRe();
const RE2& serverNameLineRe();
const RE2& etcHostsLineRe();

inline bool Matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace patterns
