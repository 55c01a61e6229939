// What the browser sends on the web terminal's WebSocket: the hello that
// opens a connection and the control messages during a session. Both come
// from outside the daemon and are read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bastion {

struct webHello {
  std::string token;
  uint16_t cols = 0, rows = 0;
  std::string term;
  bool observe = false;
};

// Nothing when the message is not a JSON object, a known key has the wrong
// type, or a size is not a whole number from 0 to 65535. The token's form
// is checked apart (`tokenOK`).
std::optional<webHello> parseHello(std::string_view msg);

// ^[A-Za-z0-9]{32,80}$
bool tokenOK(std::string_view token);

// The `resize` of a control message, clamped; nothing when the message
// does not parse or holds no resize.
std::optional<std::pair<uint16_t, uint16_t>> parseControl(std::string_view msg);

// 0 becomes 24, above 500 becomes 500.
uint16_t clampSize(uint16_t v);

// The terminal type when it matches ^[A-Za-z0-9._-]{1,40}$, else "xterm".
std::string sanitizeTerm(std::string_view term);

}  // namespace bastion
