// The system's only way to talk to the host's fail2ban: jails, bans by hand,
// current bans with their end, live thresholds, and the administrators'
// threshold overrides written whole into one file of fail2ban's jail.d.
// Everything goes through `fail2ban-client`; no state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/proc.hpp"
#include "store/store.hpp"

namespace fail2ban {

struct BannedIP {
  std::string IP;
  std::optional<std::chrono::system_clock::time_point> UnbanAt;  // none: unknown or permanent
  bool Permanent = false;
};

struct Thresholds {
  int64_t maxretry = 0, findtime = 0, bantime = 0;
};

inline constexpr const char* overridesHeader =
    "# managed by tavrion — do not edit by hand, see `tavrion ipban configure`\n";

struct Host {
  std::string OverridesPath = "/etc/fail2ban/jail.d/zz-tavrion-ipban.conf";
  // fail2ban-client on the search path, run through this.
  proc::SpecRunner Run = proc::Run;
  // The host's lock of the override file's writers.
  std::string LockPath = "/run/tavrion-ipban.lock";
  // Run under that lock after the rows are read, before the file is
  // written: where a test picks its moment.
  std::function<void()> BeforeWrite;
};

// The overrides' one writer at a time: `ipban configure` holds this named
// lock from reading the jail's row to the reloaded jail, waiting up to
// `overridesLockSeconds`, so two changes of one jail never lose one
// another's values. The file is written from the committed rows under the
// host's lock (Host::LockPath), which no database event can drop.
inline constexpr const char* overridesLock = "tavrion-ipban";
inline constexpr int overridesLockSeconds = 30;

std::vector<std::string> Jails(const Host& h = {});
bool IsJail(const std::string& name, const Host& h = {});
void BanIP(const std::string& jail, const std::string& ip, const Host& h = {});
void UnbanIP(const std::string& ip, const Host& h = {});
std::vector<BannedIP> BannedIPs(const std::string& jail, const Host& h = {});
Thresholds GetThresholds(const std::string& jail, const Host& h = {});
// Writes the override file from the committed rows, read and written under
// the host's lock; the caller holds overridesLock. Gives the jails whose
// settings the rewrite changed, in name order: a run cut off between its
// commit and its file leaves its change to the next rewrite, and only a
// reload makes the running fail2ban take it up.
std::vector<std::string> Sync(store::Db& db, const Host& h = {});
void ApplyOverride(const std::string& jail, const Host& h = {});

// The override file's text for the rows (jail, maxretry, findtime, bantime).
std::string renderOverrides(store::Db& db);
// The jails whose settings differ between two texts of the override file.
std::vector<std::string> changedJails(std::string_view before, std::string_view after);
// One line of `get <jail> banip --with-time`.
BannedIP parseBanLine(const std::string& line);

}  // namespace fail2ban
