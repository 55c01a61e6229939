#include "api-standin/http.hpp"

#include <algorithm>
#include <cctype>

namespace standin {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

bool parseLine(std::string_view line, Head& h) {
  // Folded continuation lines are obsolete and refused.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  std::string_view value = trimOWS(line.substr(colon + 1));
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  h.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return true;
}

}  // namespace

HeadState parseHead(std::string_view buf, Head& h, std::size_t& bodyStart) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return buf.size() > maxHead ? HeadState::tooLarge : HeadState::incomplete;
  if (end + 4 > maxHead) return HeadState::tooLarge;
  h = Head{};
  std::string_view head = buf.substr(0, end);
  auto eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  auto sp1 = requestLine.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return HeadState::bad;
  h.method = std::string(requestLine.substr(0, sp1));
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!isToken(h.method) || target.empty() || target.front() != '/' || version.substr(0, 7) != "HTTP/1.")
    return HeadState::bad;
  h.path = std::string(target.substr(0, target.find('?')));
  while (eol != std::string_view::npos) {
    std::size_t from = eol + 2;
    eol = head.find("\r\n", from);
    if (!parseLine(head.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from), h))
      return HeadState::bad;
  }
  bodyStart = end + 4;
  return HeadState::complete;
}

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

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Error";
  }
}

std::string response(int status, std::string_view contentType, std::string_view body, std::string_view extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace standin
