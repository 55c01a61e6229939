#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <thread>

#include "peers.hpp"
#include "webhook/checks.hpp"

using webhook::Problem;

namespace {

webhook::IP ip(const char* s) {
  auto a = webhook::ParseIP(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(webhook::IP{});
}

const std::string shape = "the URL must be http:// or https:// with a host and no credentials";
const std::string address = "this address cannot be called from the panel";
const std::string port = "a destination may only use port 80, 443, 8080 or 8443";

// The first non-loopback address of this host, for the own-address rule.
std::string ownNonLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

TEST(Checks, BlockedRanges) {
  struct Case {
    const char* ip;
    bool blocked, strict;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},        {"127.255.255.254", true, true}, {"::1", true, true},
      {"0.0.0.0", true, true},          {"::", true, true},              {"0.1.2.3", true, true},
      {"169.254.169.254", true, true},  {"fe80::1", true, true},         {"febf::1", true, true},
      {"224.0.0.1", true, true},        {"239.255.255.255", true, true}, {"ff02::1", true, true},
      {"192.0.0.8", true, true},        {"198.18.0.1", true, true},      {"198.19.255.255", true, true},
      {"240.0.0.1", true, true},        {"255.255.255.255", true, true}, {"64:ff9b::1.2.3.4", true, true},
      {"2002::1", true, true},          {"::ffff:127.0.0.1", true, true}, {"::ffff:7f00:1", true, true},
      {"::ffff:169.254.1.1", true, true},
      // private and shared space: only strict destinations are kept away
      {"10.0.0.5", false, true},        {"172.16.0.1", false, true},     {"172.31.255.255", false, true},
      {"192.168.1.10", false, true},    {"100.64.0.1", false, true},     {"100.127.255.255", false, true},
      {"fc00::1", false, true},         {"fdff::1", false, true},        {"::ffff:10.1.2.3", false, true},
      // public
      {"8.8.8.8", false, false},        {"172.32.0.1", false, false},    {"100.128.0.1", false, false},
      {"198.20.0.1", false, false},     {"192.0.1.1", false, false},     {"2001:db8::1", false, false},
      {"fec0::1", false, false},        {"2003::1", false, false},
      // IPv6 addresses that carry an IPv4 address are judged as that address
      // too: IPv4-compatible, SIIT, and the local-use NAT64 prefix in every
      // layout of RFC 6052 that the address fits.
      {"::127.0.0.1", true, true},      {"::7f00:1", true, true},        {"::169.254.169.254", true, true},
      {"::10.1.2.3", false, true},      {"::8.8.8.8", false, false},
      {"::ffff:0:127.0.0.1", true, true}, {"::ffff:0:10.0.0.5", false, true}, {"::ffff:0:8.8.8.8", false, false},
      {"::ffff:1:127.0.0.1", false, false},
      {"64:ff9b:1::127.0.0.1", true, true}, {"64:ff9b:1::1", true, true},  {"64:ff9b:1::10.0.0.5", false, true},
      {"64:ff9b:1::8.8.8.8", false, false}, {"64:ff9b:1:abcd::c633:6401", false, false},
      {"64:ff9b:1:7f00:0:100::", true, true},  // /48
      {"64:ff9b:1:7f:0:1::", true, true},      // /56
      {"64:ff9b:1:0:7f:0:100:0", true, true},  // /64
      {"64:ff9b:1:0:a:0:500:0", false, true},  // 10.0.0.5 at /64
      {"64:ff9b:2::127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhook::Blocked(ip(c.ip)), c.blocked) << c.ip;
    EXPECT_EQ(webhook::BlockedStrict(ip(c.ip)), c.strict) << c.ip;
  }
}

TEST(Checks, AddressSpellings) {
  // Plain literals only: leading zeros and short forms are not literals.
  for (const char* s : {"127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.256",
                        "01.2.3.4", "1..2.3", "", "fe80::1%eth0", "[::1]"})
    EXPECT_FALSE(webhook::ParseIP(s)) << s;
  // ... but resolvers take them, so the URL check reads them as addresses.
  struct Legacy {
    const char* text;
    const char* ip;
  };
  for (auto [text, want] : {Legacy{"127.1", "127.0.0.1"}, Legacy{"2130706433", "127.0.0.1"},
                            Legacy{"0x7f.0.0.1", "127.0.0.1"}, Legacy{"0177.0.0.1", "127.0.0.1"},
                            Legacy{"0x7F000001", "127.0.0.1"}, Legacy{"10.0x10203", "10.1.2.3"},
                            Legacy{"1.2.3.4", "1.2.3.4"}}) {
    auto got = webhook::ParseLegacyIPv4(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(webhook::FormatIP(*got), want) << text;
  }
  for (const char* s : {"4294967296", "1.256.0.1", "08.0.0.1", "0x", "1.2.3.4.5", "1.2.", "a.b.c.d", "example.com"})
    EXPECT_FALSE(webhook::ParseLegacyIPv4(s)) << s;
  EXPECT_EQ(webhook::FormatIP(ip("::ffff:127.0.0.1")), "127.0.0.1");
}

TEST(Checks, ValidURL) {
  struct Case {
    std::string url;
    Problem plain, strict;
  };
  const Case cases[] = {
      {"https://hooks.example.com/x?a=1", {}, {}},
      {"HTTPS://hooks.example.com/", {}, {}},
      {"http://hooks.example.com:8080", {}, {}},
      {"http://hooks.example.com:8443/", {}, {}},
      {"http://hooks.example.com:80/", {}, {}},
      {"http://hooks.example.com:443/", {}, {}},
      {"http://hooks.example.com:8081/", {}, port},
      {"http://hooks.example.com:080/", {}, port},
      {"http://8.8.8.8:9000/", {}, port},
      {"http://[2001:db8::1]:443/", {}, {}},
      {"http://localhost/", {}, {}},  // a name: judged when connecting
      {"ftp://hooks.example.com/", shape, shape},
      {"http:///path", shape, shape},
      {"http:hooks.example.com", shape, shape},
      {"mailto:a@b", shape, shape},
      {"//hooks.example.com/", shape, shape},
      {"http://user@hooks.example.com/", shape, shape},
      {"http://user:pw@hooks.example.com/", shape, shape},
      {"http://:pw@hooks.example.com/", shape, shape},
      {"http://hooks.example.com:8x/", shape, shape},
      {"http://hooks example.com/", shape, shape},
      {"http://hooks.example.com/\n", shape, shape},
      {"http://[::1/", shape, shape},
      {"http://[hooks.example.com]/", shape, shape},
      {"http://127.0.0.1/", address, address},
      {"http://[::1]:8080/", address, address},
      {"http://[::ffff:127.0.0.1]/", address, address},
      {"http://[::127.0.0.1]/", address, address},
      {"http://[::ffff:0:127.0.0.1]/", address, address},
      {"http://[64:ff9b:1::7f00:1]/", address, address},
      {"http://[::10.0.0.5]/", {}, address},
      {"http://[64:ff9b:1::8.8.8.8]/", {}, {}},
      {"http://0.0.0.0/", address, address},
      {"http://169.254.169.254/latest", address, address},
      {"http://198.18.0.1/", address, address},
      {"http://255.255.255.255/", address, address},
      {"http://[fe80::1%25eth0]/", address, address},
      {"http://127.1/", address, address},
      {"http://2130706433/", address, address},
      {"http://0x7f.0.0.1/", address, address},
      {"http://10.0.0.5/", {}, address},
      {"http://192.168.1.10/", {}, address},
      {"http://100.64.0.1/", {}, address},
      {"http://[fd00::5]/", {}, address},
      {"http://10.0.0.5:8081/", {}, address},  // the address is judged before the port
      {"https://" + std::string(1987, 'a') + ".com/", {}, {}},
      {"https://" + std::string(1988, 'a') + ".com/", "the URL is too long", "the URL is too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhook::ValidURL(c.url), c.plain) << c.url;
    EXPECT_EQ(webhook::ValidURLStrict(c.url), c.strict) << c.url;
  }
  ASSERT_EQ(std::string("https://" + std::string(1987, 'a') + ".com/").size(), 2000u);
}

TEST(Checks, StrictRefusesOwnAddresses) {
  // The test root's network has only its loopback: this thread's own gives
  // the host an address beside it.
  std::thread([] {
    ASSERT_TRUE(peers::enterPrivateNetwork());
    std::string own = ownNonLoopback();
    ASSERT_EQ(own, peers::privateIP);
    EXPECT_EQ(webhook::ValidURL("http://" + own + "/"), std::nullopt);
    EXPECT_EQ(webhook::ValidURLStrict("http://" + own + "/"), address);
    EXPECT_TRUE(webhook::ownAddress(ip(own.c_str())));
    EXPECT_TRUE(webhook::ownAddress(ip(("::ffff:" + own).c_str())));
    EXPECT_FALSE(webhook::ownAddress(ip("192.0.2.77")));
    EXPECT_EQ(webhook::guardedDialer(true)("tcp", own + ":443"), "connections to " + own + " are not allowed");
    EXPECT_EQ(webhook::guardedDialer(false)("tcp", own + ":443"), std::nullopt);
  }).join();
}

TEST(Checks, ValidHeader) {
  struct Case {
    std::string name, value;
    Problem want;
  };
  const Case cases[] = {
      {"", "anything\r\n", {}},
      {"X-Token", "", {}},
      {"X-Token", "abc def", {}},
      {std::string(100, 'a'), "v", {}},
      {std::string(101, 'a'), "v", "invalid header name"},
      {"Content-Type", "v", "invalid header name"},
      {"HOST", "v", "invalid header name"},
      {"content-length", "v", "invalid header name"},
      {"Transfer-Encoding", "v", "invalid header name"},
      {"Connection", "v", "invalid header name"},
      {"Upgrade", "v", "invalid header name"},
      {"X Token", "v", "invalid header name"},
      {"X_Token", "v", "invalid header name"},
      {"X-Töken", "v", "invalid header name"},
      {"X-Token", std::string(1000, 'v'), {}},
      {"X-Token", std::string(1001, 'v'), "invalid header value"},
      {"X-Token", "a\nb", "invalid header value"},
      {"X-Token", "a\rb", "invalid header value"},
      {"X-Token", std::string("a\0b", 3), "invalid header value"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook::ValidHeader(c.name, c.value), c.want) << c.name;
}

TEST(Checks, ValidEmail) {
  const std::string bad = "invalid e-mail address";
  std::string long255 = std::string(64, 'a') + "@" + std::string(186, 'b') + ".com";
  ASSERT_EQ(long255.size(), 255u);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ops@example.com", true},
      {"first.last+tag@mail.example.co", true},
      {"a!#$%&'*/=?^_`{|}~-@x", true},
      {"jörg@bücher.example", true},
      {"a@b", true},
      {long255, true},
      {"a" + long255, false},
      {"Ops <ops@example.com>", false},
      {"<ops@example.com>", false},
      {" ops@example.com", false},
      {"ops@example.com ", false},
      {"ops@example.com (work)", false},
      {"\"ops\"@example.com", false},
      {"\"o ps\"@example.com", false},
      {"ops@[192.0.2.1]", false},
      {"ops", false},
      {"@example.com", false},
      {"ops@", false},
      {"ops@@example.com", false},
      {"a@b@c", false},
      {".ops@example.com", false},
      {"ops.@example.com", false},
      {"o..ps@example.com", false},
      {"ops@example..com", false},
      {"ops@example.com.", false},
      {"ops@exa mple.com", false},
      {"ops@example.com\r\n", false},
      {"ops\n@example.com", false},
      {"a,b@example.com", false},
      {"a@b, c@d", false},
      {"\xff@example.com", false},
      {std::string("z@\0z", 4), false},
      {std::string("z\0@z", 4), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook::ValidEmail(c.text), c.ok ? Problem() : Problem(bad)) << c.text;
}

TEST(Checks, Guard) {
  auto plain = webhook::guardedDialer(false);
  auto strict = webhook::guardedDialer(true);
  struct Case {
    const char* address;
    Problem plain, strict;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "connections to 127.0.0.1 are not allowed", "connections to 127.0.0.1 are not allowed"},
      {"[::1]:443", "connections to ::1 are not allowed", "connections to ::1 are not allowed"},
      {"[::ffff:127.0.0.1]:443", "connections to ::ffff:127.0.0.1 are not allowed",
       "connections to ::ffff:127.0.0.1 are not allowed"},
      {"169.254.169.254:80", "connections to 169.254.169.254 are not allowed",
       "connections to 169.254.169.254 are not allowed"},
      {"[::127.0.0.1]:80", "connections to ::127.0.0.1 are not allowed",
       "connections to ::127.0.0.1 are not allowed"},
      {"[::ffff:0:7f00:1]:80", "connections to ::ffff:0:7f00:1 are not allowed",
       "connections to ::ffff:0:7f00:1 are not allowed"},
      {"[64:ff9b:1::a9fe:a9fe]:80", "connections to 64:ff9b:1::a9fe:a9fe are not allowed",
       "connections to 64:ff9b:1::a9fe:a9fe are not allowed"},
      {"[64:ff9b:1::a00:5]:443", {}, "connections to 64:ff9b:1::a00:5 are not allowed"},
      {"10.1.2.3:25", {}, "connections to 10.1.2.3 are not allowed"},
      {"8.8.8.8:443", {}, {}},
      {"8.8.8.8:25", {}, "connections to port 25 are not allowed"},
      {"[2001:db8::1]:8443", {}, {}},
      {"8.8.8.8", "address 8.8.8.8: missing port in address", "address 8.8.8.8: missing port in address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain("tcp", c.address), c.plain) << c.address;
    EXPECT_EQ(strict("tcp", c.address), c.strict) << c.address;
  }
}
