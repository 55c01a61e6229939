// A mirror of the database backups' folder on one other machine, kept by
// rsync over ssh with the panel's own key pair. The destination is one
// small settings file; the key pair and the remote host keys sit beside it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proc/host.hpp"

namespace backupremote {

// Failures that callers tell apart: settings that fail their checks, a run
// already going, a run stopped by a deferred signal (a shutdown, a dropped
// session), and everything else.
enum class Kind { Other, Invalid, Busy, Interrupted };
struct Error : std::runtime_error {
  Kind kind;
  Error(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
};

struct Config {
  std::string Host, Port = "22", User, Path;
  // Throws Error(Kind::Invalid) with the first failed check's message.
  void Validate() const;
  // "user@host:<path>/tavrion-backups/".
  std::string Destination() const;
};

struct Paths {
  std::string ConfigPath;  // the settings file
  std::string KeyDir;      // backup_rsync, backup_rsync.pub, known_hosts
  std::string BackupDir;   // the folder that is mirrored
  std::string privateKey() const { return KeyDir + "/backup_rsync"; }
  std::string publicKey() const { return KeyDir + "/backup_rsync.pub"; }
  std::string knownHosts() const { return KeyDir + "/known_hosts"; }
  std::string syncLock() const { return KeyDir + "/sync.lock"; }
};
// Under the install root.
Paths HostPaths();

// How long one mirror run may take before its whole process group is killed.
inline constexpr std::chrono::hours syncDeadline{4};

// How long a remote that stops answering holds a run: rsync gives up when
// no data has moved for `io`, ssh when `aliveCount` keep-alives sent
// `aliveInterval` apart got no answer. A healthy copy of any size keeps
// moving data well inside these. A remote whose sshd still answers
// keep-alives while its rsync is stuck (stopped, or its disk hung) meets
// neither, and rsync's own time-out may end rsync but not its ssh, which
// holds the run's output: so the run also watches rsync's progress itself,
// and one in which nothing moved for `io` is ended with everything it
// started.
struct Limits {
  std::chrono::seconds io{300};
  std::chrono::seconds aliveInterval{30};
  int aliveCount = 4;
};

class Remote {
 public:
  explicit Remote(Paths p, proc::Runner run = proc::RunHost, Limits l = {})
      : paths_(std::move(p)), run_(std::move(run)), limits_(l) {}

  // nullopt when no destination is configured.
  std::optional<Config> Load() const;
  void Save(const Config& c) const;
  void Delete() const;
  // Makes the key pair when the private key is missing; the public key line.
  std::string EnsureKey() const;
  // nullopt when there is no public key file.
  std::optional<std::string> PublicKey() const;
  // One mirror run to `c`; Error(Kind::Busy) while another run is going.
  // A deferred signal (SIGHUP, SIGTERM, SIGINT, blocked by the caller)
  // stops the copy: Error(Kind::Interrupted).
  void Sync(const Config& c) const;

  // The argument list of the rsync run for `c`.
  std::vector<std::string> SyncArgs(const Config& c) const;
  const Paths& paths() const { return paths_; }

 private:
  // Output and errors together; throws when the program failed.
  std::string Run(const std::string& name, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout) const;
  Paths paths_;
  proc::Runner run_;
  Limits limits_;
};

}  // namespace backupremote
