// A request as a client sends it on a broker socket: one JSON object.
#pragma once

#include <string>
#include <vector>

namespace broker {

struct Request {
  std::vector<std::string> args;
  std::string stdin, ip, actor, session;
};

// A JSON object whose known keys have their types; a missing or null key
// reads as empty, unknown keys are ignored. False for anything else. Bytes
// that are not UTF-8 read as U+FFFD. Never throws.
bool Decode(const std::string& body, Request& req);

}  // namespace broker
