// The successful logins to the panel's web spaces of the last 15 days, the
// notice of a login from another country, and the end of a session by the
// removal of its session file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"
#include "geoip/geoip.hpp"
#include "store/store.hpp"

namespace loginhistory {

using json = text::json;

// The canonical text of an IPv4 or IPv6 address (IPv6 shortest, lower
// case); nothing for anything else.
std::optional<std::string> canonicalIP(std::string_view s);

// "admin" or "user", else "invalid_panel".
void checkPanel(std::string_view panel);

struct Login {
  std::string panel, username, ip, userAgent, sessionID;
};

// Checks every field (before `open` is called), then stores the login with
// its country and notifies the administrators of a first login from a
// country other than the last known one. Answers the new id.
std::string record(const std::function<store::Db()>& open, const Login& in, const geoip::Data& geo);

// A user's logins, newest first, at most 500.
// Each command checks its flags before `open` is called for the connection.
using Open = std::function<store::Db()>;

std::vector<json> list(const Open& open, std::string_view panel, std::string_view username,
                       std::string_view currentSessionID);

// Writes the audit row of a revocation (action, target, detail).
using Audit = std::function<void(store::Db&, std::string_view, std::string_view, std::string_view)>;

// Panel → the directory of that space's session files.
using SessionDirs = std::map<std::string, std::string>;

// Removes the entry's session file and marks it revoked; idempotent.
void revoke(const Open& open, std::string_view id, const SessionDirs& dirs, const Audit& audit);

void remove(const Open& open, std::string_view id);

inline constexpr int retentionDays = 15;
inline constexpr int maxListed = 500;

}  // namespace loginhistory
