#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "firewall/firewall.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace {

using firewall::Error;

using testing_support::ReadFile;

TEST(FirewallRules, CanonicalForms) {
  struct {
    const char* in;
    const char* out;  // empty: no rule
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.0.0.5/32", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      // A mapped block is the IPv4 block it stands for; under the mapping's
      // own 96 bits it is none.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:10.0.0.5/128", "10.0.0.5"},
      {"::FFFF:a00:5/120", "10.0.0.0/24"},
      {"::ffff:10.0.0.5/96", "0.0.0.0/0"},
      {"::ffff:10.0.0.5/95", ""},
      {"::ffff:10.0.0.5/0", ""},
      {"::ffff:10.0.0.5/129", ""},
      {"::ffff:0:10.0.0.5/128", "::ffff:0:a00:5"},
      {"::10.0.0.5/128", "::10.0.0.5"},
      {"2001:DB8:0:0::1/128", "2001:db8::1"},
      {"2001:db8::1234/32", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"fe80::1%eth0", ""},
      {"fe80::1%eth0/64", ""},
      {"10.0.0.256", ""},
      {"010.0.0.1", ""},
      {"10.0.0.1/33", ""},
      {"10.0.0.1/08", ""},
      {"10.0.0.1/", ""},
      {"::1/129", ""},
      {"10.0.0.1 ", ""},
      {"", ""},
      {"example.org", ""},
      {"1.2.3.4/8 } ; drop", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firewall::CanonicalRule(c.in).value_or(""), c.out) << c.in;
}

TEST(FirewallRules, RenderedRuleset) {
  std::vector<firewall::PortState> ports;
  for (const auto& p : firewall::KnownPorts()) ports.push_back({p, p.Name != "ssh" && p.Name != "api"});
  ports.push_back({{"range", 6000, 6010, "udp"}, false});
  std::vector<firewall::IPRule> ips = {{"1", "10.0.0.0/8", "allow", ""},     {"2", "2001:db8::/32", "allow", ""},
                                       {"3", "192.0.2.7", "deny", "x"},      {"4", "198.51.100.0/24", "deny", ""},
                                       {"5", "2001:db8:1::1", "deny", ""},   {"6", "203.0.113.9", "other", ""}};
  const std::string want =
      "table inet tavrion\n"
      "delete table inet tavrion\n"
      "table inet tavrion {\n"
      "  set allow4 {\n"
      "    type ipv4_addr\n"
      "    flags interval\n"
      "    elements = { 10.0.0.0/8 }\n"
      "  }\n"
      "  set allow6 {\n"
      "    type ipv6_addr\n"
      "    flags interval\n"
      "    elements = { 2001:db8::/32 }\n"
      "  }\n"
      "  set deny4 {\n"
      "    type ipv4_addr\n"
      "    flags interval\n"
      "    elements = { 192.0.2.7, 198.51.100.0/24 }\n"
      "  }\n"
      "  set deny6 {\n"
      "    type ipv6_addr\n"
      "    flags interval\n"
      "    elements = { 2001:db8:1::1 }\n"
      "  }\n"
      "  chain input {\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iif \"lo\" accept\n"
      "    ip saddr @deny4 drop\n"
      "    ip6 saddr @deny6 drop\n"
      "    ip saddr @allow4 accept\n"
      "    ip6 saddr @allow6 accept\n"
      "    tcp dport 22 drop\n"
      "    tcp dport 2304 drop\n"
      "    udp dport 6000-6010 drop\n"
      "  }\n"
      "}\n";
  std::string got = firewall::renderRuleset(ports, ips);
  EXPECT_EQ(got, want);

  // The real nft takes the text, twice in a row (the second load replaces
  // the table), inside a network namespace of its own.
  testing_support::TempDir t;
  t.write("rules.nft", got);
  std::ofstream(t.file("empty.nft")) << firewall::renderRuleset({}, {});
  proc::Spec s;
  s.argv = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
            "nft -f \"$1\" && nft -f \"$1\" && nft -f \"$2\" && nft -f \"$1\" && nft list table inet tavrion", "sh",
            t.file("rules.nft"), t.file("empty.nft")};
  s.mergeStderr = true;
  auto r = proc::Run(s);
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_NE(r.out.find("tcp dport 2304 drop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("192.0.2.7"), std::string::npos) << r.out;
}

class FirewallDb : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("firewall"); }
  void SetUp() override {
    MigratedDatabase::SetUp();
    host.RulesetPath = t.file("nftables-tavrion.conf");
    host.LockPath = t.file("firewall.lock");
    host.LoadRuleset = [this](const std::string& path) {
      loads.push_back(ReadFile(path));
      if (loadFails) throw std::runtime_error("nft -f " + path + ": exit status 1: Error: boom");
    };
  }
  Error::Kind refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.kind;
    }
    ADD_FAILURE() << "not refused";
    return Error::PortNotFound;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& r : firewall::ListIPs(*db)) out.push_back(r.Action + " " + r.IP);
    return out;
  }
  testing_support::TempDir t;
  firewall::Host host;
  std::vector<std::string> loads;
  bool loadFails = false;
};

TEST_F(FirewallDb, RulesAndTheirGuards) {
  auto add = [&](const char* ip, const char* action, const char* current = "203.0.113.1") {
    return firewall::AddIP(*db, ip, action, "", current, host);
  };
  add("10.1.2.3/8", "allow");
  // Newest first: the second rule must not share the first one's second.
  db->Exec("UPDATE firewall_ips SET created_at = created_at - INTERVAL 1 MINUTE");
  std::string mapped = add("::ffff:10.0.0.5", "deny");  // inside the allow block: another action may overlap
  EXPECT_EQ(stored(), (std::vector<std::string>{"deny 10.0.0.5", "allow 10.0.0.0/8"}));
  EXPECT_EQ(refusal([&] { add("10.1.0.0/16", "allow"); }), Error::IPOverlaps);
  EXPECT_EQ(refusal([&] { add("10.0.0.0/16", "deny"); }), Error::IPOverlaps);
  EXPECT_EQ(refusal([&] { add("10.9.9.9/8", "allow"); }), Error::IPAlreadyExists);
  EXPECT_EQ(refusal([&] { add("10.0.0.0/8", "Allow"); }), Error::InvalidIPAction);
  EXPECT_EQ(refusal([&] { add("fe80::1%eth0", "allow"); }), Error::InvalidIPOrCIDR);
  EXPECT_EQ(refusal([&] { add("192.0.2.1", "deny", ""); }), Error::WouldLockOut);
  EXPECT_EQ(refusal([&] { add("0.0.0.0/0", "deny", "198.51.100.1"); }), Error::WouldLockOut);
  EXPECT_EQ(refusal([&] { add("203.0.113.0/24", "deny", "::ffff:203.0.113.1"); }), Error::WouldLockOut);
  firewall::RemoveIP(*db, mapped, host);
  EXPECT_EQ(refusal([&] { add("10.0.0.0/8", "deny"); }), Error::IPAlreadyExists);
  add("0.0.0.0/0", "deny", "2001:db8::1");  // an IPv6 caller keeps their way in
  add("2001:db8::/32", "allow");             // other family: no overlap with 0.0.0.0/0
  std::size_t before = loads.size();

  // A failed load takes the new rule out again, and the file follows the
  // rows back.
  loadFails = true;
  EXPECT_THROW(add("192.0.2.0/24", "allow"), std::runtime_error);
  loadFails = false;
  EXPECT_EQ(stored().size(), 3u);
  ASSERT_EQ(loads.size(), before + 2);
  EXPECT_NE(loads[before].find("192.0.2.0/24"), std::string::npos);
  EXPECT_EQ(loads.back().find("192.0.2.0/24"), std::string::npos);
  EXPECT_EQ(ReadFile(host.RulesetPath), loads.back());

  EXPECT_EQ(refusal([&] { firewall::RemoveIP(*db, "nope", host); }), Error::IPRuleNotFound);
  EXPECT_EQ(loads.size(), before + 2);
  EXPECT_NE(loads.back().find("elements = { 2001:db8::/32 }"), std::string::npos);
}

TEST_F(FirewallDb, PortsAndTheLockOutGuard) {
  db->Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('x', 'gopher', 0)");
  for (const auto& p : firewall::ListPorts(*db)) EXPECT_TRUE(p.Enabled) << p.Port.Name;
  EXPECT_EQ(firewall::ListPorts(*db).size(), 8u);
  EXPECT_EQ(refusal([&] { firewall::SetPort(*db, "SSH", false, "", host); }), Error::PortNotFound);
  EXPECT_EQ(refusal([&] { firewall::SetPort(*db, "ssh", false, "", host); }), Error::WouldLockOut);
  EXPECT_EQ(refusal([&] { firewall::SetPort(*db, "admin", false, "10.0.0.7", host); }), Error::WouldLockOut);
  firewall::SetPort(*db, "http", false, "", host);
  firewall::AddIP(*db, "10.0.0.0/24", "allow", "office", "", host);
  firewall::SetPort(*db, "admin", false, "::ffff:10.0.0.7", host);
  EXPECT_NE(loads.back().find("    tcp dport 80 drop\n    tcp dport 2031 drop\n"), std::string::npos) << loads.back();
  firewall::SetPort(*db, "http", true, "", host);
  EXPECT_EQ(loads.back().find("dport 80"), std::string::npos);
  EXPECT_EQ(ReadFile(host.RulesetPath), loads.back());

  // A row written by other means that is no canonical rule never reaches nft.
  db->Exec("INSERT INTO firewall_ips (id, ip, action) VALUES ('e', '1.2.3.4 } ; chain x {', 'deny')");
  firewall::Sync(*db, host);
  EXPECT_EQ(loads.back().find("chain x"), std::string::npos);
}

// The guard trusts only allow rules that the loaded ruleset holds: a row in
// another text than its canonical one (an older version stored mapped blocks
// so) reaches no set and keeps nobody's way in.
TEST_F(FirewallDb, LockOutGuardJudgesRulesAsLoaded) {
  struct {
    const char* stored;
    const char* caller;
    bool guards;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.0/24", "::ffff:10.0.0.9", true},
      {"::ffff:10.0.0.5", "10.0.0.5", false},
      {"::ffff:10.0.0.0/120", "10.0.0.9", false},
      {"10.0.0.5/32", "10.0.0.5", false},
      {"10.0.0.1/24", "10.0.0.9", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8::1", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    db->Exec("DELETE FROM firewall_ips");
    db->Exec("INSERT INTO firewall_ips (id, ip, action) VALUES ('r', ?, 'allow')", {std::string(c.stored)});
    firewall::Sync(*db, host);
    EXPECT_EQ(loads.back().find(std::string("elements = { ") + c.stored + " }") != std::string::npos, c.guards)
        << c.stored;
    if (c.guards) {
      firewall::SetPort(*db, "ssh", false, c.caller, host);
      firewall::SetPort(*db, "ssh", true, "", host);
    } else {
      EXPECT_EQ(refusal([&] { firewall::SetPort(*db, "ssh", false, c.caller, host); }), Error::WouldLockOut)
          << c.stored;
    }
  }
  // Written through AddIP, a mapped block takes the IPv4 form and does guard.
  db->Exec("DELETE FROM firewall_ips");
  firewall::AddIP(*db, "::ffff:10.0.0.5/128", "allow", "", "", host);
  EXPECT_EQ(stored(), (std::vector<std::string>{"allow 10.0.0.5"}));
  firewall::SetPort(*db, "ssh", false, "10.0.0.5", host);
  EXPECT_EQ(refusal([&] { firewall::AddIP(*db, "::ffff:10.0.0.0/120", "deny", "", "10.0.0.5", host); }),
            Error::WouldLockOut);
}

}  // namespace
