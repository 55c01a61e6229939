#include "api-standin/http.hpp"

#include <algorithm>
#include <cctype>

namespace standin {

Plan planRequest(const Head& h) {
  Plan p;
  auto fail = [&p](int status, std::string message) {
    p.status = status;
    p.message = std::move(message);
    return p;
  };
  if (h.path != "/api") return fail(404, "no such page");
  if (h.method != "POST") return fail(405, "only POST is served here");
  const std::string* length = nullptr;
  const std::string* token = nullptr;
  for (const auto& [name, value] : h.headers) {
    // Two of these could be read two ways by the two ends: refused.
    if (name == "content-length") {
      if (length) return fail(400, "Content-Length is given twice");
      length = &value;
    } else if (name == "x-api-token") {
      if (token) return fail(400, "X-Api-Token is given twice");
      token = &value;
    } else if (name == "transfer-encoding") {
      return fail(501, "only bodies with a Content-Length are read");
    }
  }
  if (!length) return fail(411, "Content-Length is required");
  if (length->empty() || !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(400, "Content-Length is not a number");
  // Leading zeros are allowed, so the digits are counted after them.
  std::string_view digits(*length);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 6 || std::stoul(std::string(digits)) > maxBody) return fail(413, "the body is too large");
  p.length = std::stoul(std::string(digits));
  if (token) p.token = *token;
  return p;
}

}  // namespace standin
