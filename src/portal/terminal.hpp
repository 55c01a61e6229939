// The account's way into its own devices from the browser (a single-use
// token for the bastion's web terminal or file manager, issued to the owner
// operator) and the recordings of the sessions opened on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/text/json.hpp"
#include "core/totp/totp.hpp"
#include "portal/session.hpp"

namespace portal {

// `portal recordings` lists this many of the newest sessions.
inline constexpr int64_t recordingsShown = 200;

// Checks done before the database is opened, in this order.
void checkTerminalInput(std::string_view kind, std::string_view device, std::string_view code);

struct Issued {
  std::string token;   // shown once; only its hash is kept
  std::string server;  // the device's stored name
};
// `portal terminalToken`: the input, the session and the manager rule, the
// account's second factor and its code, then the owner operator's access to
// the device (as the bastion will judge it), then the token.
Issued terminalToken(const Connect& connect, const auth::Caller& caller, std::string_view token,
                     std::string_view kind, std::string_view device, std::string_view code,
                     const std::string& recordingsDir, totp::Clock::time_point now = totp::Clock::now());

// `portal recordings`: the sessions of the account and of its operators
// on its devices, newest first, each with the size of its recording (-1
// when there is none).
std::vector<text::json> recordings(const Connect& connect, std::string_view token, const std::string& recordingsDir);

// `portal recordingDelete`: the recording and the row of a finished session
// of the account. A recording already gone is no failure; one that cannot
// be removed keeps its row.
void recordingDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view id,
                     const std::string& recordingsDir);

}  // namespace portal
