#include "core/patterns/patterns.hpp"

namespace patterns {

#define TAV_PATTERN(name, re)                    \
  const RE2& name() {                            \
    static const RE2 compiled(re, RE2::Quiet);   \
    return compiled;                             \
  }

TAV_PATTERN(operatorNameRe, "^[a-z0-9]{2,32}$")
TAV_PATTERN(totpCodeRe, "^[0-9]{6}$")
TAV_PATTERN(sessionIDPattern, "^[A-Za-z0-9,-]{16,128}$")
TAV_PATTERN(searchTextRe, "^[A-Za-z0-9@._: -]{2,50}$")
TAV_PATTERN(sshKeyNameRe, "^[A-Za-z0-9_-]{1,50}$")
TAV_PATTERN(bastionLoginRe, "^[a-z0-9]{2,32}$")
TAV_PATTERN(sessionIDRe, "^[0-9a-f-]{36}$")
// A unit's name as systemd writes it: every byte but these as "\xNN" (a
// device named by UUID or label, a mount point with a blank), each escape
// counted as the one character it stands for.
TAV_PATTERN(unitNameRe, "^(?:[A-Za-z0-9@_.:-]|\\\\x[0-9a-f]{2}){1,80}$")
TAV_PATTERN(smtpHostPattern, "^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$")
TAV_PATTERN(accountNameRe, "^[a-z0-9]{2,28}$")
TAV_PATTERN(accountOperatorNameRe, "^[a-z0-9]{2,32}$")
TAV_PATTERN(packageNameRe, "^[A-Za-z0-9][A-Za-z0-9_-]{0,49}$")
TAV_PATTERN(hostnameRe,
            "^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)+$")
TAV_PATTERN(serverNameLineRe, "(?m)^(\\s*server_name\\s+)([^;]+)(;)")
TAV_PATTERN(etcHostsLineRe, "(?m)^127\\.0\\.1\\.1\\s+.*$")

#undef TAV_PATTERN

}  // namespace patterns
