// libFuzzer target: the destination URL checks and the GET query builder on
// any byte sequence; and, with the first bytes read as an IPv4 address, an
// IPv6 address that carries it (mapped, IPv4-compatible, SIIT, the local-use
// NAT64 prefix in each layout) is never let through where the IPv4 address
// itself is not: by the address checks, the URL checks and the guard.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "webhook/checks.hpp"
#include "webhook/senders.hpp"

namespace {

std::string text6(const uint8_t* b) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

void carried(const uint8_t* data) {
  webhook::IP four;
  four.v4 = true;
  std::memcpy(four.b.data(), data, 4);
  const uint8_t* a = data;
  int form = data[4] % 7;
  uint8_t b[16] = {};
  bool exact = form < 3;  // nothing but the IPv4 address decides these
  switch (form) {
    case 0:  // ::ffff:a.b.c.d
      b[10] = b[11] = 0xff;
      std::memcpy(b + 12, a, 4);
      break;
    case 1:  // ::a.b.c.d
      std::memcpy(b + 12, a, 4);
      break;
    case 2:  // ::ffff:0:a.b.c.d
      b[8] = b[9] = 0xff;
      std::memcpy(b + 12, a, 4);
      break;
    default: {  // 64:ff9b:1::/48, a translator prefix of 96, 64, 56 or 48 bits
      const uint8_t prefix[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
      std::memcpy(b, prefix, 6);
      if (form == 3) {
        std::memcpy(b + 6, data + 5, 6);  // the rest of a /96 prefix is the operator's
        std::memcpy(b + 12, a, 4);
      } else if (form == 4) {
        b[6] = data[5], b[7] = data[6];
        std::memcpy(b + 9, a, 4);
      } else if (form == 5) {
        b[6] = data[5];
        b[7] = a[0], b[9] = a[1], b[10] = a[2], b[11] = a[3];
      } else {
        b[6] = a[0], b[7] = a[1], b[9] = a[2], b[10] = a[3];
      }
    }
  }
  std::string six = text6(b);
  auto ip = webhook::ParseIP(six);
  if (!ip) __builtin_trap();
  bool blocked = webhook::Blocked(four), strict = webhook::BlockedStrict(four);
  if (blocked && !webhook::Blocked(*ip)) __builtin_trap();
  if (strict && !webhook::BlockedStrict(*ip)) __builtin_trap();
  if (exact && (webhook::Blocked(*ip) != blocked || webhook::BlockedStrict(*ip) != strict)) __builtin_trap();
  std::string url = "http://[" + six + "]/";
  if (blocked && !webhook::ValidURL(url)) __builtin_trap();
  if (strict && !webhook::ValidURLStrict(url)) __builtin_trap();
  if (blocked && !webhook::guardedDialer(false)("tcp", "[" + six + "]:443")) __builtin_trap();
  if (strict && !webhook::guardedDialer(true)("tcp", "[" + six + "]:443")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool plain = !webhook::ValidURL(in);
  bool strict = !webhook::ValidURLStrict(in);
  // A strict destination's URL always passes the administrators' check.
  if (strict && !plain) __builtin_trap();
  if (plain) {
    auto u = webhook::getURL(in, "fleet_report", webhook::json{{"k", "v &=?#"}, {"n", 1.5}});
    if (!u || !webhook::ParseURL(*u)) __builtin_trap();
  }
  webhook::guardedDialer(true)("tcp", in);
  if (size >= 11) carried(data);
  return 0;
}
