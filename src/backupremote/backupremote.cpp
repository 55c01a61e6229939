#include "backupremote/backupremote.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "config/config.hpp"
#include "dbbackup/dbbackup.hpp"
#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/proc/proc.hpp"
#include "core/text/text.hpp"

namespace backupremote {

namespace {

bool full(const RE2& re, const std::string& s) { return RE2::FullMatch(s, re); }

Error invalid(const char* msg) { return Error(Kind::Invalid, msg); }

// Whether `host` reaches this machine when read as an address. The resolver
// takes the old short and numeric forms too ("127.1", "2130706433",
// "0x7f.1"), so those are read the way it will read them.
bool isThisMachine(const std::string& host) {
  in_addr a{};
  if (::inet_aton(host.c_str(), &a) == 0) return false;
  uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 127 || v == 0;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

Paths HostPaths() {
  const std::string& root = config::Root();
  return {root + "/config/backup-remote.conf", root + "/ssh", config::BackupDir()};
}

void Config::Validate() const {
  static const RE2 hostRe("[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?");
  static const RE2 userRe("[a-z_][a-z0-9_-]{0,31}");
  static const RE2 pathRe("/[A-Za-z0-9._/@+-]{0,200}");
  if (!full(hostRe, Host)) throw invalid("the host must be a name or an address");
  bool portOK = !Port.empty() && Port.size() <= 5 &&
                Port.find_first_not_of("0123456789") == std::string::npos;
  if (portOK) {
    int n = std::stoi(Port);
    portOK = n >= 1 && n <= 65535;
  }
  if (!portOK) throw invalid("the port must be between 1 and 65535");
  if (!full(userRe, User)) throw invalid("the user name is invalid");
  if (!full(pathRe, Path) || Path.find("..") != std::string::npos)
    throw invalid("the path must be absolute, without spaces or ..");
  if (isThisMachine(Host)) throw invalid("the host cannot be this machine");
}

std::string Config::Destination() const {
  std::string p = Path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return User + "@" + Host + ":" + p + "/tavrion-backups/";
}

std::optional<Config> Remote::Load() const {
  std::optional<std::string> content;
  try {
    content = hostfile::ReadIfExists(paths_.ConfigPath);
  } catch (const std::exception& e) {
    throw Error(Kind::Other, e.what());
  }
  if (!content) return std::nullopt;
  Config c;
  for (std::string_view raw : text::SplitLines(*content)) {
    std::string_view line = text::TrimSpace(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (!key.empty() && key.front() == '#') continue;
    std::string value(line.substr(eq + 1));
    if (key == "HOST") c.Host = value;
    else if (key == "PORT") c.Port = value;
    else if (key == "USER") c.User = value;
    else if (key == "PATH") c.Path = value;
  }
  return c;
}

void Remote::Save(const Config& c) const {
  std::string text = "HOST=" + c.Host + "\nPORT=" + c.Port + "\nUSER=" + c.User + "\nPATH=" + c.Path + "\n";
  try {
    std::filesystem::path dir = std::filesystem::path(paths_.ConfigPath).parent_path();
    if (!std::filesystem::exists(dir)) {
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    hostfile::ReplaceWithMode(paths_.ConfigPath, text, 0600);
  } catch (const std::exception& e) {
    throw Error(Kind::Other, e.what());
  }
}

void Remote::Delete() const {
  if (::unlink(paths_.ConfigPath.c_str()) != 0 && errno != ENOENT)
    throw Error(Kind::Other, "remove " + paths_.ConfigPath + ": " + std::strerror(errno));
}

std::string Remote::Run(const std::string& name, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) const {
  proc::Call c;
  c.program = name;
  c.args = args;
  c.timeout = timeout;
  c.cap = 1 << 20;
  proc::Ran r = run_(c);
  if (!r.ok()) throw Error(Kind::Other, name + ": " + r.error + ": " + trimmed(r.out));
  return r.out;
}

std::string Remote::EnsureKey() const {
  struct stat st;
  std::string priv = paths_.privateKey();
  if (::stat(priv.c_str(), &st) != 0) {
    try {
      if (!std::filesystem::exists(paths_.KeyDir)) {
        std::filesystem::create_directories(paths_.KeyDir);
        std::filesystem::permissions(paths_.KeyDir, std::filesystem::perms::owner_all);
      }
    } catch (const std::exception& e) {
      throw Error(Kind::Other, e.what());
    }
    Run("ssh-keygen", {"-t", "ed25519", "-N", "", "-f", priv, "-C", "tavrion-backup-sync"},
        std::chrono::seconds(30));
    if (::chmod(priv.c_str(), 0600) != 0)
      throw Error(Kind::Other, "chmod " + priv + ": " + std::strerror(errno));
  }
  try {
    return trimmed(hostfile::Read(paths_.publicKey()));
  } catch (const std::exception& e) {
    throw Error(Kind::Other, e.what());
  }
}

std::optional<std::string> Remote::PublicKey() const {
  try {
    auto t = hostfile::ReadIfExists(paths_.publicKey());
    if (!t) return std::nullopt;
    return trimmed(*t);
  } catch (const std::exception& e) {
    throw Error(Kind::Other, e.what());
  }
}

std::vector<std::string> Remote::SyncArgs(const Config& c) const {
  // ssh never asks a question, records the key of a host it has never seen
  // and refuses a host whose recorded key has changed. A remote that stops
  // answering (one that takes the login and then never speaks rsync, or a
  // dropped route) ends the run within minutes, through rsync's and ssh's
  // own time-outs, instead of holding it until the run's deadline.
  std::string shell = "ssh -i " + paths_.privateKey() + " -p " + c.Port +
                      " -o BatchMode=yes -o ConnectTimeout=15 -o ServerAliveInterval=" +
                      std::to_string(limits_.aliveInterval.count()) +
                      " -o ServerAliveCountMax=" + std::to_string(limits_.aliveCount) +
                      " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + paths_.knownHosts();
  // The progress lines are what the run watches (see Limits); a dump
  // still being written is no backup and never leaves this machine.
  return {"-az",
          "--delete",
          "--timeout=" + std::to_string(limits_.io.count()),
          "--info=progress2",
          "--exclude=/" + std::string(dbbackup::unfinishedPrefix) + "*",
          "-e",
          shell,
          "--",
          paths_.BackupDir + "/",
          c.Destination()};
}

void Remote::Sync(const Config& c) const {
  c.Validate();
  struct stat st;
  if (::stat(paths_.privateKey().c_str(), &st) != 0)
    throw Error(Kind::Other, "no backup key yet: configure the destination first");
  // One run at a time: the nightly task and a run by hand, or a run that
  // outlasted a night, would otherwise mirror into the same folder at once.
  // An flock, which goes with the run's descriptor: a run that was killed
  // holds nothing, and its rsync (below) was ended with it.
  std::optional<hostfile::Lock> lock;
  try {
    lock.emplace(paths_.syncLock(), false);
  } catch (const std::exception& e) {
    throw Error(Kind::Other, e.what());
  }
  if (!lock->held()) throw Error(Kind::Busy, "another remote copy is running, try again in a moment");
  proc::Canceller stop({SIGHUP, SIGTERM, SIGINT});
  proc::Call call;
  call.program = "rsync";
  call.args = SyncArgs(c);
  call.timeout = syncDeadline;
  call.quiet = limits_.io;
  call.endsWithUs = true;
  call.cancel = &stop;
  call.cap = 1 << 20;
  // Standard output is rsync's progress, read and dropped; its messages
  // come on standard error.
  bool copying = false;
  call.onOutput = [&](std::string_view) {
    if (copying) return;
    copying = true;
    cut::Point("sync.copying");
  };
  cut::Point("sync.started");
  proc::Ran r = run_(call);
  if (r.cancelled && !r.ok()) {
    int sig = cut::Pending();
    throw Error(Kind::Interrupted, sig ? "interrupted by " + cut::SignalName(sig) : std::string("interrupted"));
  }
  if (r.quiet && r.exitCode < 0)
    throw Error(Kind::Other, "rsync: nothing moved for " + std::to_string(limits_.io.count()) +
                                 " s, the copy was stopped: " + trimmed(r.out));
  if (!r.ok()) throw Error(Kind::Other, "rsync: " + r.error + ": " + trimmed(r.out));
}

}  // namespace backupremote
