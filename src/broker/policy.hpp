// What each broker application may run, the actor and address a run is
// given, and the envelope of a refusal. Pure: no database, no input read.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace broker {

// Why a request is refused: a stable machine word and a sentence.
struct Refusal : std::runtime_error {
  std::string Key;
  std::string Msg;
  Refusal(std::string key, std::string msg) : std::runtime_error(msg), Key(std::move(key)), Msg(std::move(msg)) {}
};

// Requests of one application handled at once; 0 for an unknown one.
std::size_t maxInflight(std::string_view app);

// Flags the broker appends itself; a request may not carry them.
inline constexpr std::string_view brokerOwnedFlags[] = {"--actor", "--client-ip", "--output", "--rbac-role",
                                                        "--rbac-scope"};

struct Authorized {
  std::vector<std::string> args;  // unchanged
  std::string actor;              // what the command records
  std::string ip;                 // empty unless the request's ip is an address
  // The actor of an `admin` or `user` request carried no name of its own
  // ("unknown" or "anonymous" stands in for it).
  bool anonymous = false;
};

// Checks one request; throws Refusal. `stdin` and `session` are not used.
Authorized Authorize(std::string_view app, const std::vector<std::string>& args, std::string_view stdin,
                     std::string_view ip, std::string_view actor, std::string_view session);

// What Authorize lets an application run: the command words a request may
// begin with, joined by one blank (for the admin panel a group name stands
// for every command of the group). For checks against the command tree.
struct Grant {
  std::string app;
  std::string words;
};
std::vector<Grant> Grants();

// The refusal envelope for an error: its key when it is (or wraps) a
// Refusal, else "broker_error".
std::string Refused(const std::exception& err);

// Whether the text is an IPv4 or IPv6 address (no port, no zone).
bool IsIP(std::string_view s);

}  // namespace broker
