// The little of HTTP/1.1 the stand-in front speaks: one request per
// connection, a body only with Content-Length, the answer closes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http.hpp"

namespace standin {

inline constexpr std::size_t maxHead = 16384;
inline constexpr std::size_t maxBody = 65536;

using http::Head;

// What to do with a parsed head: `status` 0 means read `length` bytes of body
// and pass the request on with `token`; any other status is the answer.
struct Plan {
  int status = 0;
  std::string message;
  std::size_t length = 0;
  std::string token;
};

Plan planRequest(const Head& h);

}  // namespace standin
