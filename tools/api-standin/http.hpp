// The little of HTTP/1.1 the stand-in front speaks: one request per
// connection, a body only with Content-Length, the answer closes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

inline constexpr std::size_t maxHead = 16384;
inline constexpr std::size_t maxBody = 65536;

struct Head {
  std::string method;
  std::string path;  // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

enum class HeadState { incomplete, complete, bad, tooLarge };

// Looks at the bytes received so far. On `complete`, `h` holds the head and
// `bodyStart` the offset of the first byte after it.
HeadState parseHead(std::string_view buf, Head& h, std::size_t& bodyStart);

// What to do with a parsed head: `status` 0 means read `length` bytes of body
// and pass the request on with `token`; any other status is the answer.
struct Plan {
  int status = 0;
  std::string message;
  std::size_t length = 0;
  std::string token;
};

Plan planRequest(const Head& h);

// A whole answer with Connection: close. `extra` is more header lines, each
// ending in CRLF.
std::string response(int status, std::string_view contentType, std::string_view body, std::string_view extra = "");

std::string_view reasonPhrase(int status);

}  // namespace standin
