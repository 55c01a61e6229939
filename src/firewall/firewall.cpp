#include "firewall/firewall.hpp"

#include "core/proc/host.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/secret/secret.hpp"

namespace firewall {

namespace {

const char* kindText(Error::Kind k) {
  switch (k) {
    case Error::PortNotFound: return "unknown port name";
    case Error::IPAlreadyExists: return "this IP address already has a rule";
    case Error::IPOverlaps: return "this address range overlaps an existing rule with the same action";
    case Error::IPRuleNotFound: return "no rule with that id";
    case Error::WouldLockOut:
      return "this change would block your own current connection — add your IP to the allow list first";
    case Error::InvalidIPOrCIDR: return "must be a valid IP address or CIDR block";
    case Error::InvalidIPAction: return "action must be \"allow\" or \"deny\"";
    case Error::Busy: return "another firewall change is running, try again in a moment";
  }
  return "";
}

const KnownPort* findKnownPort(const std::string& name) {
  for (const auto& p : KnownPorts())
    if (p.Name == name) return &p;
  return nullptr;
}

bool isCritical(const std::string& name) { return name == "ssh" || name == "admin"; }

bool prefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(full)] & mask) == (b[static_cast<std::size_t>(full)] & mask);
}

bool isMapped(const uint8_t* a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

std::optional<Block> parseBare(std::string_view s, bool unmap) {
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  Block b;
  uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    b.v4 = true;
    std::memcpy(b.addr.data(), buf, 4);
    b.bits = 32;
    return b;
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    if (unmap && isMapped(buf)) {
      b.v4 = true;
      std::memcpy(b.addr.data(), buf + 12, 4);
      b.bits = 32;
      return b;
    }
    b.v4 = false;
    std::memcpy(b.addr.data(), buf, 16);
    b.bits = 128;
    return b;
  }
  return std::nullopt;
}

void load(const Host& h, const std::string& path) {
  if (h.LoadRuleset) return h.LoadRuleset(path);
  proc::Spec s;
  s.argv = {proc::LookPathOr("nft", "nft"), "-f", path};
  s.mergeStderr = true;
  s.timeout = std::chrono::seconds(60);
  proc::Result r;
  std::string why;
  try {
    r = h.Run(s);
    if (r.ok()) return;
    why = r.timedOut ? "timed out" : r.signal ? "signal " + std::to_string(r.signal) : "exit status " + std::to_string(r.exitCode);
  } catch (const proc::StartError& e) {
    why = e.what();
  }
  throw std::runtime_error("nft -f " + path + ": " + why + ": " + proc::Output(r));
}

// A stored rule as the loaded ruleset holds it: only a row in its canonical
// text reaches nft, so any other row protects and blocks nothing.
std::optional<Block> loadedRule(const std::string& stored) {
  auto b = parseRule(stored);
  if (!b || ruleString(*b) != stored) return std::nullopt;
  return b;
}

bool isAllowListed(store::Db& db, const std::string& ip) {
  auto addr = parseAddress(ip);
  if (!addr) return false;
  for (const auto& r : db.Query("SELECT ip FROM firewall_ips WHERE action = 'allow'"))
    if (auto b = loadedRule(r.Str("ip")); b && b->Contains(*addr)) return true;
  return false;
}

std::unique_ptr<store::NamedLock> lockRuleset(store::Db& db) {
  auto lock = std::make_unique<store::NamedLock>(db, rulesetLock, rulesetLockSeconds);
  if (!lock->Held()) throw Error(Error::Busy);
  return lock;
}

// The file and the live table from the committed rows, under the host's
// lock; the caller holds the ruleset's named lock.
void syncLocked(store::Db& db, const Host& h) {
  hostfile::Lock lock(h.LockPath);
  auto ports = ListPorts(db);
  auto ips = ListIPs(db);
  // Only canonical rows reach nft: a row written by other means that is no
  // address or block is left out rather than breaking the whole load.
  std::vector<IPRule> valid;
  for (auto& r : ips)
    if (loadedRule(r.IP)) valid.push_back(r);
  std::string text = renderRuleset(ports, valid);
  if (h.BeforeWrite) h.BeforeWrite();
  try {
    hostfile::ReplaceWithMode(h.RulesetPath, text, 0600);
  } catch (const std::exception& e) {
    throw std::runtime_error("writing " + h.RulesetPath + ": " + e.what());
  }
  cut::Point("firewall.ruleset_written");
  load(h, h.RulesetPath);
  cut::Point("firewall.ruleset_loaded");
}

void writeAddrSet(std::string& out, const char* name, const char* type, const std::vector<std::string>& elements) {
  out += std::string("  set ") + name + " {\n";
  out += std::string("    type ") + type + "\n";
  out += "    flags interval\n";
  if (!elements.empty()) {
    out += "    elements = { ";
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + elements[i];
    out += " }\n";
  }
  out += "  }\n";
}

}  // namespace

Error::Error(Kind k) : std::runtime_error(kindText(k)), kind(k) {}

const std::vector<KnownPort>& KnownPorts() {
  static const std::vector<KnownPort> ports = {
      {"ssh", 22, 22, "tcp"},       {"http", 80, 80, "tcp"},     {"https", 443, 443, "tcp"},
      {"admin", 2031, 2031, "tcp"}, {"bastion", 2222, 2222, "tcp"}, {"tunnel", 2305, 2305, "tcp"},
      {"user", 2083, 2083, "tcp"},  {"api", 2304, 2304, "tcp"},
  };
  return ports;
}

bool Block::Contains(const Block& single) const {
  return v4 == single.v4 && prefixEqual(addr, single.addr, bits);
}

bool Block::Overlaps(const Block& o) const {
  return v4 == o.v4 && prefixEqual(addr, o.addr, std::min(bits, o.bits));
}

std::optional<Block> parseAddress(std::string_view s) { return parseBare(s, true); }

std::optional<Block> parseRule(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return parseBare(s, true);
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto b = parseBare(s.substr(0, slash), false);
  if (!b) return std::nullopt;
  // A block written in the IPv4-mapped form stands for the IPv4 block, as a
  // mapped address stands for the IPv4 address: the packets it means come as
  // IPv4 and only an IPv4 set can meet them. A prefix shorter than the
  // mapping's own 96 bits is no IPv4 block.
  if (!b->v4 && isMapped(b->addr.data())) {
    if (bits < 96) return std::nullopt;
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), b->addr.data() + 12, 4);
    b->addr = v4;
    b->v4 = true;
    bits -= 96;
  }
  if (bits > (b->v4 ? 32 : 128)) return std::nullopt;
  b->bits = bits;
  for (int i = bits; i < 128; ++i) b->addr[static_cast<std::size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return b;
}

std::string ruleString(const Block& b) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(b.v4 ? AF_INET : AF_INET6, b.addr.data(), buf, sizeof buf);
  std::string out = buf;
  if (b.bits != (b.v4 ? 32 : 128)) out += "/" + std::to_string(b.bits);
  return out;
}

std::optional<std::string> CanonicalRule(std::string_view s) {
  auto b = parseRule(s);
  if (!b) return std::nullopt;
  return ruleString(*b);
}

std::vector<PortState> ListPorts(store::Db& db) {
  std::vector<std::pair<std::string, bool>> stored;
  for (const auto& r : db.Query("SELECT name, enabled FROM firewall_ports"))
    stored.emplace_back(r.Str("name"), r.Bool("enabled"));
  std::vector<PortState> out;
  for (const auto& p : KnownPorts()) {
    PortState s{p, true};
    for (const auto& [name, enabled] : stored)
      if (name == p.Name) s.Enabled = enabled;
    out.push_back(s);
  }
  return out;
}

void SetPort(store::Db& db, const std::string& name, bool enabled, const std::string& currentIP, const Host& h) {
  const KnownPort* p = findKnownPort(name);
  if (!p) throw Error(Error::PortNotFound);
  auto lock = lockRuleset(db);
  if (!enabled && isCritical(name) && !isAllowListed(db, currentIP)) throw Error(Error::WouldLockOut);
  db.Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE enabled = "
          "VALUES(enabled)",
          {secret::NewUUID(), p->Name, enabled});
  cut::Point("firewall.row_written");
  syncLocked(db, h);
}

std::vector<IPRule> ListIPs(store::Db& db) {
  std::vector<IPRule> out;
  for (const auto& r :
       db.Query("SELECT id, ip, action, COALESCE(note, '') AS note FROM firewall_ips ORDER BY created_at DESC"))
    out.push_back({r.Str("id"), r.Str("ip"), r.Str("action"), r.Str("note")});
  return out;
}

std::string AddIP(store::Db& db, const std::string& ip, const std::string& action, const std::string& note,
                  const std::string& currentIP, const Host& h) {
  if (action != "allow" && action != "deny") throw Error(Error::InvalidIPAction);
  auto block = parseRule(ip);
  if (!block) throw Error(Error::InvalidIPOrCIDR);
  if (action == "deny") {
    auto self = parseAddress(currentIP);
    if (!self || block->Contains(*self)) throw Error(Error::WouldLockOut);
  }
  auto lock = lockRuleset(db);
  for (const auto& rule : ListIPs(db)) {
    if (rule.Action != action) continue;
    auto other = parseRule(rule.IP);
    if (!other || !block->Overlaps(*other)) continue;
    if (other->bits == block->bits) continue;  // the same block: the unique key answers
    throw Error(Error::IPOverlaps);
  }
  std::string id = secret::NewUUID();
  try {
    db.Exec("INSERT INTO firewall_ips (id, ip, action, note) VALUES (?, ?, ?, NULLIF(?, ''))",
            {id, ruleString(*block), action, note});
  } catch (const store::DbError& e) {
    if (store::IsDuplicate(e)) throw Error(Error::IPAlreadyExists);
    throw;
  }
  cut::Point("firewall.row_written");
  try {
    syncLocked(db, h);
  } catch (...) {
    // The rule goes again, and the file and the table follow the rows
    // back: a file left with a set that nft refuses would not load at boot.
    try {
      db.Exec("DELETE FROM firewall_ips WHERE id = ?", {id});
      syncLocked(db, h);
    } catch (const std::exception&) {
    }
    throw;
  }
  return id;
}

void RemoveIP(store::Db& db, const std::string& id, const Host& h) {
  auto lock = lockRuleset(db);
  if (db.Exec("DELETE FROM firewall_ips WHERE id = ?", {id}) == 0) throw Error(Error::IPRuleNotFound);
  cut::Point("firewall.row_written");
  syncLocked(db, h);
}

std::string renderRuleset(const std::vector<PortState>& ports, const std::vector<IPRule>& ips) {
  std::vector<std::string> allow4, allow6, deny4, deny6;
  for (const auto& r : ips) {
    bool v6 = r.IP.find(':') != std::string::npos;
    if (r.Action == "allow") (v6 ? allow6 : allow4).push_back(r.IP);
    if (r.Action == "deny") (v6 ? deny6 : deny4).push_back(r.IP);
  }
  std::string out = "table inet tavrion\ndelete table inet tavrion\ntable inet tavrion {\n";
  writeAddrSet(out, "allow4", "ipv4_addr", allow4);
  writeAddrSet(out, "allow6", "ipv6_addr", allow6);
  writeAddrSet(out, "deny4", "ipv4_addr", deny4);
  writeAddrSet(out, "deny6", "ipv6_addr", deny6);
  out +=
      "  chain input {\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iif \"lo\" accept\n"
      "    ip saddr @deny4 drop\n"
      "    ip6 saddr @deny6 drop\n"
      "    ip saddr @allow4 accept\n"
      "    ip6 saddr @allow6 accept\n";
  for (const auto& p : ports) {
    if (p.Enabled) continue;
    std::string port = p.Port.PortStart == p.Port.PortEnd
                           ? std::to_string(p.Port.PortStart)
                           : std::to_string(p.Port.PortStart) + "-" + std::to_string(p.Port.PortEnd);
    out += "    " + p.Port.Protocol + " dport " + port + " drop\n";
  }
  // A denied address reaches no container either: traffic that the host
  // forwards to one (Docker's published ports, DNAT'd in prerouting) never
  // passes the input hook. Only the deny lists: the port states are about
  // the host's own listeners. Ahead of the filter chains that iptables-nft
  // makes for Docker and ufw (priority filter, 0), and a drop here is final
  // whatever they say.
  out +=
      "  }\n"
      "  chain forward {\n"
      "    type filter hook forward priority filter - 10; policy accept;\n"
      "    ip saddr @deny4 drop\n"
      "    ip6 saddr @deny6 drop\n"
      "  }\n"
      "}\n";
  return out;
}

void Sync(store::Db& db, const Host& h) {
  auto lock = lockRuleset(db);
  syncLocked(db, h);
}

}  // namespace firewall
