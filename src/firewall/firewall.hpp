// The panel host's own packet filter: eight known ports that can be opened
// or closed and a global allow/deny list of addresses and blocks, both in
// the database, rendered whole into one nftables table (`inet tavrion`) and
// loaded after every change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/proc.hpp"
#include "store/store.hpp"

namespace firewall {

struct KnownPort {
  std::string Name;
  int PortStart;
  int PortEnd;
  std::string Protocol;
};
const std::vector<KnownPort>& KnownPorts();

struct PortState {
  KnownPort Port;
  bool Enabled = true;
};

struct IPRule {
  std::string ID, IP, Action, Note;
};

struct Error : std::runtime_error {
  enum Kind {
    PortNotFound,
    IPAlreadyExists,
    IPOverlaps,
    IPRuleNotFound,
    WouldLockOut,
    InvalidIPOrCIDR,
    InvalidIPAction,
    Busy
  };
  Kind kind;
  explicit Error(Kind k);
};

// What touches the host: the ruleset file and its loader (by default
// `nft -f` through the runner).
struct Host {
  std::string RulesetPath = "/etc/nftables-tavrion.conf";
  proc::SpecRunner Run = proc::Run;
  std::function<void(const std::string& path)> LoadRuleset;  // empty: nft -f
  // The host's lock of the ruleset's writers, held from the reading of the
  // rows to the loaded table.
  std::string LockPath = "/run/tavrion-firewall.lock";
  // Run under that lock after the rows are read, before the file is
  // written: where a test picks its moment.
  std::function<void()> BeforeWrite;
};

// An address or block reduced to its network; `bits` 32 or 128 is a single
// address.
struct Block {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(const Block& single) const;
  bool Overlaps(const Block& other) const;
};

std::optional<Block> parseRule(std::string_view s);
std::string ruleString(const Block& b);
// The canonical text of an address or block; nullopt when it is neither.
std::optional<std::string> CanonicalRule(std::string_view s);
// A single address (IPv4-mapped taken as IPv4) as a full-width block.
std::optional<Block> parseAddress(std::string_view s);

// Every writer of the ruleset (SetPort, AddIP, RemoveIP, Sync) holds this
// named lock from its check to the loaded table, waiting up to
// `rulesetLockSeconds` (else Error::Busy): the check and the row are one
// step, so no two overlapping rules make a set unloadable. The file and the
// live table are written from committed rows under the host's lock
// (Host::LockPath), which no database event can drop: a writer whose
// connection went after it read the rows never loads its older table over
// the next writer's.
inline constexpr const char* rulesetLock = "tavrion-firewall";
inline constexpr int rulesetLockSeconds = 30;

std::vector<PortState> ListPorts(store::Db& db);
void SetPort(store::Db& db, const std::string& name, bool enabled, const std::string& currentIP, const Host& h = {});
std::vector<IPRule> ListIPs(store::Db& db);
std::string AddIP(store::Db& db, const std::string& ip, const std::string& action, const std::string& note,
                  const std::string& currentIP, const Host& h = {});
void RemoveIP(store::Db& db, const std::string& id, const Host& h = {});
void Sync(store::Db& db, const Host& h = {});

std::string renderRuleset(const std::vector<PortState>& ports, const std::vector<IPRule>& ips);

}  // namespace firewall
