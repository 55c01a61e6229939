#include "webhook/checks.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "core/net/dial.hpp"
#include "core/text/text.hpp"

namespace webhook {

namespace {

const char* const errTooLong = "the URL is too long";
const char* const errShape = "the URL must be http:// or https:// with a host and no credentials";
const char* const errAddress = "this address cannot be called from the panel";
const char* const errPort = "a destination may only use port 80, 443, 8080 or 8443";

struct Net {
  IP base;
  int bits;
};

IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.v4 = true;
  ip.b[0] = a, ip.b[1] = b, ip.b[2] = c, ip.b[3] = d;
  return ip;
}

IP v6(std::initializer_list<uint16_t> groups) {
  IP ip;
  int i = 0;
  for (uint16_t g : groups) {
    ip.b[i++] = static_cast<uint8_t>(g >> 8);
    ip.b[i++] = static_cast<uint8_t>(g);
  }
  return ip;
}

bool in(const IP& ip, const Net& n) {
  if (ip.v4 != n.base.v4) return false;
  int full = n.bits / 8, rest = n.bits % 8;
  if (std::memcmp(ip.b.data(), n.base.b.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (n.base.b[full] & mask);
}

bool inAny(const IP& ip, std::initializer_list<Net> nets) {
  for (const Net& n : nets)
    if (in(ip, n)) return true;
  return false;
}

bool isZero(const IP& ip) {
  for (int i = 0; i < (ip.v4 ? 4 : 16); i++)
    if (ip.b[i]) return false;
  return true;
}

// The address as the checks judge it: mapped IPv4 as plain IPv4.
IP unmap(const IP& ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.v4 || std::memcmp(ip.b.data(), prefix, 12) != 0) return ip;
  return v4(ip.b[12], ip.b[13], ip.b[14], ip.b[15]);
}

bool zeros(const IP& ip, int from, int to) {
  for (int i = from; i < to; i++)
    if (ip.b[i]) return false;
  return true;
}

// The addresses the checks judge for `ip`: itself and, for an IPv6 address
// that carries an IPv4 address and so may reach it through the host's stack
// or a translator, that IPv4 address. Mapped (::ffff:a.b.c.d),
// IPv4-compatible (::a.b.c.d) and SIIT (::ffff:0:a.b.c.d) carry it in their
// last four bytes. The local-use NAT64 prefix 64:ff9b:1::/48 carries it where
// RFC 6052 puts it for the prefix length of the translator, which is not
// known here: every layout that the address fits counts.
struct Judged {
  IP ips[5];
  int n = 0;
  void add(const IP& ip) { ips[n++] = ip; }
};
Judged judged(const IP& raw) {
  Judged j;
  IP ip = unmap(raw);
  j.add(ip);
  if (ip.v4) return j;
  const auto& b = ip.b;
  bool compatible = zeros(ip, 0, 12);
  bool siit = zeros(ip, 0, 8) && b[8] == 0xff && b[9] == 0xff && zeros(ip, 10, 12);
  bool localNAT64 = in(ip, {v6({0x64, 0xff9b, 1}), 48});
  if (compatible || siit || localNAT64) j.add(v4(b[12], b[13], b[14], b[15]));  // a /96 prefix
  // Shorter prefixes leave the byte after the first 64 bits zero, and every
  // byte after the IPv4 address.
  if (localNAT64 && b[8] == 0) {
    if (zeros(ip, 13, 16)) j.add(v4(b[9], b[10], b[11], b[12]));  // /64
    if (zeros(ip, 12, 16)) j.add(v4(b[7], b[9], b[10], b[11]));   // /56
    if (zeros(ip, 11, 16)) j.add(v4(b[6], b[7], b[9], b[10]));    // /48
  }
  return j;
}

bool blockedOne(const IP& ip) {
  if (isZero(ip)) return true;  // unspecified
  if (ip.v4)
    return inAny(ip, {{v4(127, 0, 0, 0), 8},
                      {v4(169, 254, 0, 0), 16},
                      {v4(224, 0, 0, 0), 4},
                      {v4(0, 0, 0, 0), 8},
                      {v4(192, 0, 0, 0), 24},
                      {v4(198, 18, 0, 0), 15},
                      {v4(240, 0, 0, 0), 4}});
  return inAny(ip, {{v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},
                    {v6({0xfe80}), 10},
                    {v6({0xff00}), 8},
                    {v6({0x64, 0xff9b}), 96},
                    {v6({0x2002}), 16}});
}

bool blockedStrictOne(const IP& ip) {
  if (blockedOne(ip)) return true;
  if (ip.v4)
    return inAny(ip, {{v4(10, 0, 0, 0), 8}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(100, 64, 0, 0), 10}});
  return in(ip, {v6({0xfc00}), 7});
}

template <class F>
bool anyJudged(const IP& ip, F f) {
  Judged j = judged(ip);
  for (int i = 0; i < j.n; i++)
    if (f(j.ips[i])) return true;
  return false;
}

bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An address literal of a URL's host, in any spelling a resolver would take.
std::optional<IP> hostAddress(std::string_view host) {
  // A zone ("fe80::1%eth0", "%25" in a URL) does not change what is called.
  std::string_view h = host;
  if (auto pct = h.find('%'); pct != std::string_view::npos && h.find(':') != std::string_view::npos)
    h = h.substr(0, pct);
  if (auto ip = ParseIP(h)) return ip;
  return ParseLegacyIPv4(h);
}

}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string z(s);
  IP ip;
  if (s.find(':') == std::string_view::npos) {
    // inet_pton takes only four dotted decimal parts; leading zeros would be
    // read as octal by other parsers, so they are not an address here.
    int parts = 0;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
      if (j == i || (j - i > 1 && s[i] == '0')) return std::nullopt;
      parts++;
      i = j < s.size() ? j + 1 : j;
      if (j < s.size() && (s[j] != '.' || j + 1 == s.size())) return std::nullopt;
    }
    if (parts != 4) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a, 4);
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &a, 16);
  return unmap(ip);
}

std::optional<IP> ParseLegacyIPv4(std::string_view s) {
  // Up to four parts, each decimal, octal (leading 0) or hexadecimal (0x);
  // the last part fills the remaining bytes.
  if (s.empty() || s.size() > 64) return std::nullopt;
  uint64_t parts[4];
  int n = 0;
  std::size_t i = 0;
  while (true) {
    if (n == 4 || i >= s.size()) return std::nullopt;
    int base = 10;
    if (s[i] == '0') {
      base = 8;
      if (i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
    }
    uint64_t v = 0;
    std::size_t start = i;
    for (; i < s.size() && s[i] != '.'; i++) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > 0xffffffffULL) return std::nullopt;
    }
    if (i == start && base != 8) return std::nullopt;  // "0x" alone
    parts[n++] = v;
    if (i == s.size()) break;
    i++;  // the dot
    if (i == s.size()) return std::nullopt;
  }
  uint32_t addr = 0;
  for (int k = 0; k < n - 1; k++) {
    if (parts[k] > 255) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  }
  int restBits = 32 - 8 * (n - 1);
  if (restBits < 32 && parts[n - 1] >= (1ULL << restBits)) return std::nullopt;
  addr |= static_cast<uint32_t>(parts[n - 1]);
  return v4(static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8),
            static_cast<uint8_t>(addr));
}

std::string FormatIP(const IP& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

bool Blocked(const IP& ip) { return anyJudged(ip, blockedOne); }

bool BlockedStrict(const IP& ip) { return anyJudged(ip, blockedStrictOne); }

namespace {

bool ownOne(const IP& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    IP own;
    if (a->ifa_addr->sa_family == AF_INET) {
      own.v4 = true;
      std::memcpy(own.b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(own.b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = unmap(own) == ip;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool ownAddress(const IP& ip) {
  return anyJudged(ip, ownOne);
}

std::optional<URL> ParseURL(std::string_view s) {
  // Blanks and control bytes are never part of a URL we send to.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  URL u;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; i++) {
    unsigned char c = s[i];
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme += static_cast<char>(std::tolower(c));
  }
  std::string_view rest = s.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  u.path = std::string(rest.substr(authority.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      port = after.substr(1);
    }
    // Only an address between brackets, with its zone at most.
    std::string_view addr = host.substr(0, host.find('%'));
    in6_addr a{};
    if (inet_pton(AF_INET6, std::string(addr).c_str(), &a) != 1) return std::nullopt;
  } else {
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      hasPort = true;
    }
    for (unsigned char c : host) {
      bool ok = alnum(c) || c >= 0x80 || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
      if (!ok || c == '\0') return std::nullopt;
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  u.host = std::string(host);
  u.port = std::string(port);
  u.hasPort = hasPort;
  return u;
}

Problem ValidURL(std::string_view url) {
  if (url.size() > 2000) return errTooLong;
  auto u = ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserinfo) return errShape;
  if (auto ip = hostAddress(u->host); ip && Blocked(*ip)) return errAddress;
  return std::nullopt;
}

Problem ValidURLStrict(std::string_view url) {
  if (auto p = ValidURL(url)) return p;
  auto u = ParseURL(url);
  if (auto ip = hostAddress(u->host); ip && (BlockedStrict(*ip) || ownAddress(*ip))) return errAddress;
  if (u->hasPort && !u->port.empty() && !strictPort(u->port)) return errPort;
  return std::nullopt;
}

bool strictPort(std::string_view port) {
  return port == "80" || port == "443" || port == "8080" || port == "8443";
}

Problem ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return std::nullopt;
  bool ok = name.size() <= 100;
  for (unsigned char c : name) ok = ok && (alnum(c) || c == '-');
  for (const char* f : {"host", "content-length", "transfer-encoding", "connection", "content-type", "upgrade"})
    if (lowerEq(name, f)) ok = false;
  if (!ok) return "invalid header name";
  if (value.size() > 1000 || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "invalid header value";
  return std::nullopt;
}

namespace {

// One dot-atom of RFC 5322 with the UTF-8 of RFC 6532: atext runs joined by
// single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      std::size_t len;
      if (text::DecodeRune(s, i, len) < 0) return false;
      i += len;
      continue;
    }
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!alnum(c) && (c == 0 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr)) {
      return false;
    }
    i++;
  }
  return true;
}

}  // namespace

Problem ValidEmail(std::string_view address) {
  // Only the bare form local@domain passes: a display name, angle brackets,
  // a comment, a quoted local part or a blank would not read back as the
  // same text.
  const char* err = "invalid e-mail address";
  if (address.size() >= 256) return err;
  auto at = address.find('@');
  if (at == std::string_view::npos) return err;
  if (!dotAtom(address.substr(0, at)) || !dotAtom(address.substr(at + 1))) return err;
  return std::nullopt;
}

Guard guardedDialer(bool strict) {
  return [strict](std::string_view, std::string_view address) -> Problem {
    std::string host, port;
    if (!net::SplitHostPort(address, host, port)) return "address " + std::string(address) + ": missing port in address";
    auto ip = ParseIP(host.substr(0, host.find('%')));
    // The hook is given resolved addresses; anything else is not called.
    if (!ip || Blocked(*ip) || (strict && (BlockedStrict(*ip) || ownAddress(*ip))))
      return "connections to " + host + " are not allowed";
    if (strict && !strictPort(port)) return "connections to port " + port + " are not allowed";
    return std::nullopt;
  };
}

}  // namespace webhook
