// How root reaches this host over SSH: root's authorized keys with their
// last use, the password login switch (an sshd drop-in tested before it
// takes effect), root's password and root's own key pair. No database: the
// host's files and the answers of sshd, ssh-keygen, journalctl, systemctl
// and chpasswd are the whole state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"
#include "core/text/json.hpp"

namespace rootaccess {

struct Status {
  bool SSHInstalled = false;
  std::string PermitRootLogin;
  std::string PasswordAuth;
  bool PasswordLoginEnabled = false;
  int KeyCount = 0;
  int UsedKeyCount = 0;
};

struct Key {
  std::string Fingerprint;
  std::string Comment;
  std::string Type;
  std::string PublicKey;
  bool Managed = false;
  std::string LastUsed;
  std::string LastIP;
};

struct Identity {
  bool Exists = false;
  std::string PublicKey;
  std::string Fingerprint;
  bool PrivateExists = false;
  std::string Path;
};

struct Use {
  std::string At;
  std::string IP;
};

text::ordered_json ToJSON(const Status& s);
text::ordered_json ToJSON(const Key& k);
text::ordered_json ToJSON(const Identity& i);

// The refusals callers tell apart; the text is the key.
struct Error : std::runtime_error {
  enum Kind { NoKey, LastKey, NotEffective, SSHNotPresent, KeyNeverUsed, NotFound };
  Kind kind;
  explicit Error(Kind k);
};

// Everything that touches the host, each with this host's default. Tests
// give temporary paths and a fake runner.
struct Host {
  std::string AuthorizedKeysPath = "/root/.ssh/authorized_keys";
  std::string IdentityDir = "/root/.ssh";
  std::string DropInPath = "/etc/ssh/sshd_config.d/00-quillbar-root.conf";
  // sshd's configuration, read for its Match lines (Includes followed).
  std::string SSHDConfigPath = "/etc/ssh/sshd_config";
  std::vector<std::string> AuthLogs = {"/var/log/auth.log.1", "/var/log/auth.log"};
  std::string HostnamePath = "/proc/sys/kernel/hostname";
  // sshd on the search path, else this.
  std::string SSHDFallback = "/usr/sbin/sshd";
  // Every host program runs through this.
  proc::SpecRunner Run = proc::Run;
  // Replaceable operations; empty means the default below.
  std::function<std::string(const std::string& line)> Fingerprint;
  std::function<std::map<std::string, Use>()> LastUsesFunc;
  std::function<void()> Reload;
  // The clock that dates the log lines without a year; empty: the system's.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// sshd's settings are read for each connection of ConnectionSpecs; where
// they differ, the status shows those of a connection that lets root in
// with a password, when one does. Removing the last key and switching the
// password login hold only when they hold for every one of them.
Status GetStatus(const Host& h = {});
std::vector<Key> ListKeys(const Host& h = {});
// The keys' writers (AddKey, DeleteKey, and the managed block of
// sshkeys::Sync) and SetPasswordLogin each hold the lock of root's
// authorized_keys ("<path>.lock") from their check to their change.
Key AddKey(const std::string& line, const Host& h = {});
void DeleteKey(const std::string& fingerprint, const Host& h = {});
void SetPasswordLogin(bool enabled, bool acknowledgeUntested, const Host& h = {});
void SetPassword(const std::string& password, const Host& h = {});
Identity GetIdentity(const Host& h = {});
Identity GenerateIdentity(const Host& h = {});

// The fingerprint of one key line as `ssh-keygen -lf` prints it, through a
// temporary file "<prefix><random>.pub" in the system's temporary folder
// (removed on every way out). Throws std::runtime_error with "not a valid SSH
// public key: ..." or "unexpected ssh-keygen output: ...".
std::string KeygenFingerprint(const std::string& line, const std::string& prefix, const proc::SpecRunner& run);

// The accepted root logins in journal or auth-log text: fingerprint to its
// newest use. Only sshd's own lines count, each beginning with its time in
// either form of text::ParseLogTime (`now` dates those without a year). A
// use's `At` is the time as written when it has its date and zone, else
// the time in the host's zone with its offset (2026-12-17T22:35:01+01:00).
void ScanUses(const std::string& text, std::chrono::system_clock::time_point now, std::map<std::string, Use>& out);

// The connection specifications (`sshd -T -C`) under which root's
// settings are read: one from an address that no Match line is meant to
// name, and one for each address, host, local address and port that a
// Match line of `config` (or of a file it includes) names. `sshd -T`
// without -C applies no Match block.
std::vector<std::string> ConnectionSpecs(const std::string& config);

}  // namespace rootaccess
