#include <algorithm>
#include <cctype>

#include "core/http/http.hpp"

namespace http {

std::string lowerName(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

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
  h.headers.emplace_back(lowerName(line.substr(0, colon)), std::string(value));
  return true;
}

}  // namespace

HeadState parseHead(std::string_view buf, Head& h, std::size_t& bodyStart, std::size_t maxHead) {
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

HeadState readHead(net::Stream& s, std::string& buf, Head& h, std::size_t& bodyStart, std::size_t maxHead,
                   net::Deadline d) {
  char chunk[16384];
  for (;;) {
    HeadState st = parseHead(buf, h, bodyStart, maxHead);
    if (st != HeadState::incomplete) return st;
    std::size_t n = s.read(chunk, sizeof chunk, d);
    if (n == 0) return HeadState::incomplete;
    buf.append(chunk, n);
  }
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

void closeDraining(net::Stream& s, net::Deadline d, std::size_t drain) {
  s.finish();
  char buf[16384];
  try {
    for (std::size_t got = 0; got <= drain;) {
      std::size_t n = s.read(buf, sizeof buf, d);
      if (n == 0) break;
      got += n;
    }
  } catch (const net::Error&) {
    // The peer went or took too long: the close below is all there is.
  }
  s.close();
}

bool answerAndClose(net::Stream& s, std::string_view answer, net::Deadline d, std::size_t drain) {
  try {
    s.writeAll(answer, d);
  } catch (const net::Error&) {
    s.close();
    return false;
  }
  // The drain is short: the peer has its answer and should close.
  closeDraining(s, std::min(d, net::after(std::chrono::seconds(1))), drain);
  return true;
}

}  // namespace http
