// The system's only way to talk to the host's fail2ban: jails, bans by hand,
// current bans with their end, live thresholds, and the administrators'
// threshold overrides written whole into one file of fail2ban's jail.d.
// Everything goes through `fail2ban-client`; no state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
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
  // In fail2ban's jail.d: the folder above it is fail2ban's own, whose
  // other files are read with it (jail.conf, jail.local, ...).
  std::string OverridesPath = "/etc/fail2ban/jail.d/zz-tavrion-ipban.conf";
  // fail2ban-client on the search path, run through this.
  proc::SpecRunner Run = proc::Run;
  // The host's lock of the override file and of the running jails' reloads.
  std::string LockPath = "/run/tavrion-ipban.lock";
  // The jails whose reload a run still owes, one name a line: written
  // before the override file and removed once every one of them is
  // reloaded, so that the run after one cut in between reloads them. Kept
  // in /run: at boot fail2ban starts from the file, and owes nothing.
  std::string ReloadsPath = "/run/tavrion-ipban.reloads";
  // Run under that lock after the rows are read, before the file is
  // written: where a test picks its moment.
  std::function<void()> BeforeWrite;
};

// The overrides' one writer at a time: `ipban configure` holds this named
// lock from reading the jail's row to the reloaded jail, waiting up to
// `overridesLockSeconds`, so two changes of one jail never lose one
// another's values. The file and the running jails follow the committed
// rows under the host's lock (Host::LockPath), which no database event can
// drop.
inline constexpr const char* overridesLock = "tavrion-ipban";
inline constexpr int overridesLockSeconds = 30;

// The threshold options an override sets, in the file's order.
inline constexpr const char* thresholdOptions[] = {"maxretry", "findtime", "bantime"};

// A failure of Sync: the override file could not be written (`reload`
// false; the previous file stays), or fail2ban did not take it up.
struct SyncError : std::runtime_error {
  bool reload;
  SyncError(bool r, const std::string& what) : std::runtime_error(what), reload(r) {}
};

std::vector<std::string> Jails(const Host& h = {});
bool IsJail(const std::string& name, const Host& h = {});
void BanIP(const std::string& jail, const std::string& ip, const Host& h = {});
void UnbanIP(const std::string& ip, const Host& h = {});
std::vector<BannedIP> BannedIPs(const std::string& jail, const Host& h = {});
Thresholds GetThresholds(const std::string& jail, const Host& h = {});
// Brings the override file and the running fail2ban in line with the
// committed rows, under the host's lock from the reading of the rows to the
// last reload (the caller holds overridesLock): writes the file, then
// reloads `jail` (none when empty), every running jail whose lines the
// rewrite changed or whose reload a cut run left owed, and every running
// jail whose live value of an option the file sets differs from the file
// where the file's line is the one fail2ban takes.
void Sync(store::Db& db, const std::string& jail, const Host& h = {});
void ApplyOverride(const std::string& jail, const Host& h = {});

// The override file's text for the rows (jail, maxretry, findtime, bantime).
std::string renderOverrides(store::Db& db);
// The jails whose settings differ between two texts of the override file.
std::vector<std::string> changedJails(std::string_view before, std::string_view after);
// One line of `get <jail> banip --with-time`.
BannedIP parseBanLine(const std::string& line);

// The files fail2ban reads its jails from, in its order: jail.conf, then
// jail.d/*.conf, jail.local, jail.d/*.local (each folder's in byte order),
// those that exist, in the folder above the override file's.
std::vector<std::string> jailFiles(const Host& h = {});
// The last of those that sets `option` in the section of `jail`: the one
// whose value fail2ban runs the jail with (a [DEFAULT] value never wins
// over the jail's own section, whichever file it is in). Empty when none.
std::string lastSetter(const std::string& jail, const std::string& option, const Host& h = {});
// Each option of each section of one file of fail2ban's, as its reader
// takes it (names in lower case, continuation lines and comments).
std::map<std::string, std::map<std::string, std::string>> readIni(std::string_view text);

}  // namespace fail2ban
