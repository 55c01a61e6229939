#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "firewall/firewall.hpp"
#include "child_process.hpp"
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
      "  chain forward {\n"
      "    type filter hook forward priority filter - 10; policy accept;\n"
      "    ip saddr @deny4 drop\n"
      "    ip6 saddr @deny6 drop\n"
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

// A network namespace of the test's own, held by a process that sleeps in
// it; the commands and sockets the test makes there.
class Netns {
 public:
  explicit Netns(const testing_support::TempDir& d, const std::string& name)
      : holder_(testing_support::ChildProcess::Spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "infinity"},
                                                     d.file(name + ".log"))) {
    std::string own = link("/proc/self/ns/net");
    ready_ = testing_support::waitFor([&] {
      std::string ns = link(path());
      return !ns.empty() && ns != own;
    });
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return holder_.pid(); }
  std::string path() const { return "/proc/" + std::to_string(pid()) + "/ns/net"; }
  // A shell script run inside it; its output, or the failure's.
  proc::Result sh(const std::string& script) const {
    proc::Spec s;
    s.argv = {"/usr/bin/nsenter", "--net=" + path(), "--", "/bin/sh", "-ec", script};
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    return proc::Run(s);
  }
  // A socket made inside it (it stays there whichever thread uses it).
  int socketIn(int family, int type) const {
    int fd = -1;
    std::thread([&] {
      int ns = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(family, type | SOCK_CLOEXEC, 0);
      if (ns >= 0) ::close(ns);
    }).join();
    return fd;
  }

 private:
  static std::string link(const std::string& p) {
    char buf[128];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  testing_support::ChildProcess holder_;
  bool ready_ = false;
};

sockaddr_in v4(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A TCP connection from `from` (an address of the client's) to the
// published port: whether it was answered within `limit`.
bool answered(const Netns& client, const char* from, const char* to, uint16_t port, std::chrono::milliseconds limit) {
  int fd = client.socketIn(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) return false;
  sockaddr_in src = v4(from, 0), dst = v4(to, port);
  bool ok = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0) {
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

// Every address a listener accepted from, in order.
std::vector<std::string> acceptedFrom(int listener) {
  std::vector<std::string> out;
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
    ::close(c);
  }
  return out;
}

// `nft -s list ruleset` (no counters) without our own table: what the other
// tables of the host hold.
std::string othersTables(const Netns& ns) {
  auto r = ns.sh("nft -s list ruleset");
  std::string text = r.out;
  auto at = text.find("table inet tavrion {");
  if (at != std::string::npos) {
    auto end = text.find("\n}\n", at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  return text;
}

// The rules Docker makes through iptables-nft for a container on docker0
// whose port 80 is published as the host's 8080, as `iptables-save` shows
// them on a Debian 12 host with Docker; and ufw's chains beside them, as an
// enabled ufw loads them (the part of ufw's files that decides a packet).
const char* dockerAndUfw = R"(
iptables-nft -t nat -N DOCKER
iptables-nft -t nat -A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER
iptables-nft -t nat -A OUTPUT ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL -j DOCKER
iptables-nft -t nat -A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE
iptables-nft -t nat -A DOCKER -i docker0 -j RETURN
iptables-nft -t nat -A DOCKER ! -i docker0 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 172.17.0.2:80
iptables-nft -N DOCKER
iptables-nft -N DOCKER-ISOLATION-STAGE-1
iptables-nft -N DOCKER-ISOLATION-STAGE-2
iptables-nft -N DOCKER-USER
iptables-nft -P FORWARD DROP
iptables-nft -A FORWARD -j DOCKER-USER
iptables-nft -A FORWARD -j DOCKER-ISOLATION-STAGE-1
iptables-nft -A FORWARD -o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
iptables-nft -A FORWARD -o docker0 -j DOCKER
iptables-nft -A FORWARD -i docker0 ! -o docker0 -j ACCEPT
iptables-nft -A FORWARD -i docker0 -o docker0 -j ACCEPT
iptables-nft -A DOCKER -d 172.17.0.2/32 ! -i docker0 -o docker0 -p tcp -m tcp --dport 80 -j ACCEPT
iptables-nft -A DOCKER-ISOLATION-STAGE-1 -i docker0 ! -o docker0 -j DOCKER-ISOLATION-STAGE-2
iptables-nft -A DOCKER-ISOLATION-STAGE-1 -j RETURN
iptables-nft -A DOCKER-ISOLATION-STAGE-2 -o docker0 -j DROP
iptables-nft -A DOCKER-ISOLATION-STAGE-2 -j RETURN
iptables-nft -A DOCKER-USER -j RETURN
for c in ufw-before-input ufw-user-input ufw-after-input ufw-before-forward ufw-user-forward ufw-after-forward \
         ufw-reject-input; do iptables-nft -N $c; done
iptables-nft -P INPUT DROP
iptables-nft -A INPUT -j ufw-before-input
iptables-nft -A INPUT -j ufw-user-input
iptables-nft -A INPUT -j ufw-after-input
iptables-nft -A FORWARD -j ufw-before-forward
iptables-nft -A FORWARD -j ufw-user-forward
iptables-nft -A FORWARD -j ufw-after-forward
iptables-nft -A ufw-before-input -i lo -j ACCEPT
iptables-nft -A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
iptables-nft -A ufw-before-input -m conntrack --ctstate INVALID -j DROP
iptables-nft -A ufw-user-input -p tcp -m tcp --dport 22 -j ACCEPT
iptables-nft -A ufw-user-input -p tcp -m tcp --dport 80 -j ACCEPT
iptables-nft -A ufw-after-input -j ufw-reject-input
iptables-nft -A ufw-reject-input -j DROP
)";

// A published port of a container, DNAT'd by Docker's rules (made by
// iptables-nft, as Docker and ufw make them) to a container behind a bridge,
// and real connections from a client with two addresses, one denied: the
// denied one gets no answer, the other does, and the other tables stay as
// they were through the panel's loads.
TEST_F(FirewallDb, ADeniedAddressReachesNoPublishedContainer) {
  for (const char* p : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/iptables-nft", "/usr/sbin/ip", "/usr/sbin/nft"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "needs " << p;
  testing_support::TempDir n;
  Netns panel(n, "panel"), container(n, "container"), client(n, "client");
  if (!panel.ready() || !container.ready() || !client.ready()) GTEST_SKIP() << "no network namespaces here";
  auto r = panel.sh("ip link set lo up\n"
                    "ip link add docker0 type bridge\n"
                    "ip addr add 172.17.0.1/16 dev docker0\n"
                    "ip link set docker0 up\n"
                    "ip link add veth0 type veth peer name eth0 netns " + std::to_string(container.pid()) + "\n"
                    "ip link set veth0 master docker0 up\n"
                    "ip link add eth0 type veth peer name eth0 netns " + std::to_string(client.pid()) + "\n"
                    "ip addr add 203.0.113.1/24 dev eth0\n"
                    "ip link set eth0 up\n"
                    // The root's /proc/sys is read-only; the network's own
                    // settings are this namespace's, made writable in a
                    // mount namespace of the step's own.
                    "unshare --mount -- /bin/sh -ec 'mount --bind /proc/sys/net /proc/sys/net; "
                    "mount -o remount,bind,rw /proc/sys/net; echo 1 > /proc/sys/net/ipv4/ip_forward'\n" +
                    dockerAndUfw);
  ASSERT_TRUE(r.ok()) << r.out;
  r = container.sh("ip link set lo up\nip addr add 172.17.0.2/16 dev eth0\nip link set eth0 up\n"
                   "ip route add default via 172.17.0.1\n");
  ASSERT_TRUE(r.ok()) << r.out;
  r = client.sh("ip link set lo up\nip addr add 203.0.113.10/24 dev eth0\nip addr add 203.0.113.20/24 dev eth0\n"
                "ip link set eth0 up\n");
  ASSERT_TRUE(r.ok()) << r.out;
  int listener = container.socketIn(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(listener, 0);
  sockaddr_in any = v4("0.0.0.0", 80);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const auto reach = std::chrono::seconds(10 * testing_support::Slowdown);
  // Both reach the container before the panel's table is there.
  ASSERT_TRUE(answered(client, "203.0.113.10", "203.0.113.1", 8080, reach));
  ASSERT_TRUE(answered(client, "203.0.113.20", "203.0.113.1", 8080, reach));
  EXPECT_EQ(acceptedFrom(listener), (std::vector<std::string>{"203.0.113.10", "203.0.113.20"}));
  std::string before = othersTables(panel);
  ASSERT_NE(before.find("table ip nat"), std::string::npos) << before;

  // The panel's loads, through the real nft in that namespace: a deny
  // rule, and a closed http port, which is the host's own listener's and
  // not the container's.
  host.LoadRuleset = nullptr;
  host.Run = [&](const proc::Spec& s) {
    proc::Spec in = s;
    in.argv.insert(in.argv.begin(), {"/usr/bin/nsenter", "--net=" + panel.path(), "--"});
    return proc::Run(in);
  };
  firewall::AddIP(*db, "203.0.113.10", "deny", "", "198.51.100.1", host);
  firewall::SetPort(*db, "http", false, "", host);
  // The denied address gets no answer while the other, after it, does.
  EXPECT_FALSE(answered(client, "203.0.113.10", "203.0.113.1", 8080, std::chrono::milliseconds(1500)));
  EXPECT_TRUE(answered(client, "203.0.113.20", "203.0.113.1", 8080, reach));
  EXPECT_EQ(acceptedFrom(listener), std::vector<std::string>{"203.0.113.20"});
  EXPECT_EQ(othersTables(panel), before);
  // Loaded again (the table replaced whole), the others still as they were.
  firewall::Sync(*db, host);
  EXPECT_EQ(othersTables(panel), before);
  EXPECT_NE(panel.sh("nft list table inet tavrion").out.find("hook forward"), std::string::npos);
  ::close(listener);
}

// What the boot unit runs: systemd's own check of the unit, and its command
// on the file the panel wrote, in a network namespace as empty as one at
// boot and a mount namespace whose /etc holds only that file.
TEST_F(FirewallDb, TheBootUnitLoadsTheSavedRulesetBeforeTheNetwork) {
  for (const char* p : {"/usr/bin/unshare", "/usr/bin/systemd-analyze", "/usr/sbin/nft"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "needs " << p;
  std::string unit = testing_support::SourceDir() + "/dist/systemd/tavrion-firewall.service";
  std::string text = ReadFile(unit);
  std::map<std::string, std::string> set;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (auto eq = l.find('='); eq != std::string::npos && l[0] != '#') set[l.substr(0, eq)] += l.substr(eq + 1) + " ";
  EXPECT_EQ(set["DefaultDependencies"], "no ");
  EXPECT_NE(set["Before"].find("network-pre.target"), std::string::npos);
  EXPECT_NE(set["Wants"].find("network-pre.target"), std::string::npos);
  EXPECT_EQ(set["Type"], "oneshot ");
  proc::Spec verify;
  verify.argv = {"/usr/bin/systemd-analyze", "verify", unit};
  verify.mergeStderr = true;
  auto v = proc::Run(verify);
  EXPECT_TRUE(v.ok()) << v.out;
  EXPECT_EQ(v.out, "");  // a key systemd does not know is only a warning there
  std::string exec = set["ExecStart"];
  // No prefix: a file that does not load fails the unit.
  ASSERT_FALSE(exec.empty());
  EXPECT_TRUE(exec[0] == '/') << exec;
  std::vector<std::string> argv;
  std::istringstream words(exec);
  for (std::string w; words >> w;) argv.push_back(w);
  ASSERT_EQ(argv.back(), "/etc/nftables-tavrion.conf");

  host.RulesetPath = t.file("nftables-tavrion.conf");
  firewall::SetPort(*db, "http", false, "", host);
  firewall::AddIP(*db, "192.0.2.0/24", "deny", "", "198.51.100.1", host);
  auto boot = [&](bool withFile) {
    proc::Spec s;
    s.argv = {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount -t tmpfs tmpfs /etc\n"
              "[ -z \"$1\" ] || cp \"$1\" /etc/nftables-tavrion.conf\n"
              "shift\n"
              "\"$@\" || exit $?\n"
              "nft list table inet tavrion",
              "sh", withFile ? host.RulesetPath : ""};
    s.argv.insert(s.argv.end(), argv.begin(), argv.end());
    s.mergeStderr = true;
    return proc::Run(s);
  };
  auto b = boot(true);
  ASSERT_TRUE(b.ok()) << b.out;
  EXPECT_NE(b.out.find("tcp dport 80 drop"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("elements = { 192.0.2.0/24 }"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("hook forward"), std::string::npos) << b.out;
  // A host that lost the file boots with the unit failed, not silently open.
  auto missing = boot(false);
  EXPECT_FALSE(missing.ok()) << missing.out;
}

}  // namespace
