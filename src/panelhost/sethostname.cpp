#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/apperror/app_error.hpp"
#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "panelhost/panelhost.hpp"

namespace panelhost {

namespace {

// The backup's own files beside the numbered copies. "saved" is written
// last: a backup without it was being taken or removed, and the host files
// are whole (nothing is changed before it, and it goes first when the
// folder is removed). "live" says nginx took the new configuration: the
// move is past its point of no return and is finished, never undone.
constexpr const char* nameFile = "name";
constexpr const char* previousFile = "previous";
constexpr const char* savedMark = "saved";
constexpr const char* liveMark = "live";

// The four files a move rewrites, in the backup's order.
std::vector<std::string> stateFiles(const Paths& p) {
  std::vector<std::string> f = {p.certPath, p.keyPath};
  f.insert(f.end(), p.vhostFiles.begin(), p.vhostFiles.end());
  return f;
}

proc::Ran runProgram(const proc::Runner& run, std::string program, std::vector<std::string> args) {
  proc::Call c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.timeout = std::chrono::seconds(120);
  c.cap = 1 << 20;
  return run(c);
}

std::string trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

// The folder's entries are on disk: what was written or renamed in it
// survives the host going down.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw hostfile::errnoError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) throw hostfile::errnoError("sync", dir, e);
}

// A new file of the backup, root's alone, on disk before the next step.
void writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw hostfile::errnoError("open", path, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw hostfile::errnoError("write", path, e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw hostfile::errnoError("sync", path, e);
  }
  if (::close(fd) != 0) throw hostfile::errnoError("close", path, errno);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mark goes first, so that a run ended while the rest goes leaves a
// folder the next one only removes.
void removeBackup(const std::string& dir) {
  if (::unlink((dir + "/" + savedMark).c_str()) == 0) {
    try {
      syncFolder(dir);
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The saved content put back through a fresh file and a rename.
void writeKeepingMode(const std::string& dst, const std::string& data, const std::string& modeFile, bool isPrivate) {
  mode_t mode = 0644;
  try {
    std::string text = trimmed(hostfile::Read(modeFile));
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 8);
    if (!text.empty() && end && *end == '\0' && v <= 07777) mode = static_cast<mode_t>(v);
  } catch (const std::exception&) {
  }
  if (isPrivate) mode = 0600;
  hostfile::Write(dst, data, {mode, false, false});
}

void replaceServerName(const std::string& path, const std::string& name) {
  std::string content = hostfile::Read(path);
  if (!RE2::PartialMatch(content, patterns::serverNameLineRe()))
    throw std::runtime_error("no server_name directive found");
  // The name passed hostnameRe: it holds no backslash that the rewrite
  // would read as a group.
  RE2::GlobalReplace(&content, patterns::serverNameLineRe(), "\\1" + name + ";");
  hostfile::Replace(path, content);
}

// Every server_name line of the site names `name` alone.
bool servesOnly(const std::string& site, const std::string& name) {
  std::optional<std::string> content;
  try {
    content = hostfile::ReadIfExists(site);
  } catch (const std::exception&) {
    return false;
  }
  if (!content) return false;
  bool any = false;
  for (std::string_view line : text::SplitLines(*content)) {
    re2::StringPiece names;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), patterns::serverNameLineRe(), nullptr, &names))
      continue;
    any = true;
    if (text::TrimSpace(std::string_view(names.data(), names.size())) != name) return false;
  }
  return any;
}

bool hostNamed(const Paths& p, const std::string& name) {
  try {
    return trimmed(hostfile::ReadIfExists(p.systemHostname).value_or("")) == name;
  } catch (const std::exception&) {
    return false;
  }
}

// The certificate's subject: the name as its common name, which holds 64
// characters at most. A longer name is written as its domain components
// instead (dc=host, dc=example, dc=com), so that the subject, which is also
// the issuer of a self-signed certificate, still names the host and is not
// empty. Clients match the name in the subjectAltName either way.
std::string certSubject(const std::string& name) {
  if (name.size() <= 64) return "/CN=" + name;
  std::string subject;
  for (std::string_view rest = name; !rest.empty();) {
    auto dot = rest.rfind('.');
    subject += "/DC=" + std::string(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
  }
  return subject;
}

// openssl's output without the dots, pluses and dashes it prints while it
// makes a key: what is left says why it failed.
std::string withoutProgress(std::string_view out) {
  std::string kept;
  for (std::string_view line : text::SplitLines(out)) {
    std::string_view l = text::TrimSpace(line);
    if (l.empty() || l.find_first_not_of(".+*-") == std::string_view::npos) continue;
    if (!kept.empty()) kept += "\n";
    kept += l;
  }
  return kept;
}

void generateSelfSignedCert(const Paths& p, const proc::Runner& run, const std::string& name) {
  std::string certTmp = p.certPath + ".tmp", keyTmp = p.keyPath + ".tmp";
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{certTmp, keyTmp};
  ::unlink(certTmp.c_str());
  ::unlink(keyTmp.c_str());
  proc::Ran r = runProgram(run, "openssl",
                           {"req", "-x509", "-nodes", "-days", "3650", "-newkey", "rsa:2048", "-keyout", keyTmp, "-out",
                            certTmp, "-subj", certSubject(name), "-addext", "subjectAltName=DNS:" + name});
  if (!r.ok()) throw std::runtime_error("openssl: " + r.error + ": " + withoutProgress(r.out));
  // The key is the panel's secret whatever umask openssl ran under.
  if (::chmod(keyTmp.c_str(), 0600) != 0) throw hostfile::errnoError("chmod", keyTmp, errno);
  cut::Point("hostname.certificate_issued");
  // A rename replaces the file, or the link in its place, in one step:
  // the path always names a whole certificate and a whole key.
  if (::rename(certTmp.c_str(), p.certPath.c_str()) != 0) throw hostfile::errnoError("rename", certTmp, errno);
  if (::rename(keyTmp.c_str(), p.keyPath.c_str()) != 0) throw hostfile::errnoError("rename", keyTmp, errno);
  for (const auto& dir : {hostfile::DirOf(p.certPath), hostfile::DirOf(p.keyPath)}) {
    try {
      syncFolder(dir);
    } catch (const std::exception&) {
    }
  }
}

std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

bool isHostsLine(std::string_view line) {
  static constexpr std::string_view addr = "127.0.1.1";
  return line.size() > addr.size() && line.substr(0, addr.size()) == addr &&
         (line[addr.size()] == ' ' || line[addr.size()] == '\t');
}

std::string cloudFlag(const Paths& p) { return p.cloudFlagDir + "/" + p.cloudFlagFile; }

// What a move ended between two steps leaves outside its backup: the
// certificate and key being issued, a link being put back, the temporary
// files of the host files' replacements; and the backups that earlier
// releases kept in the temporary folder (a copy of the key among them),
// which no run would remove.
void removeStrays(const Paths& p) {
  for (const auto& f : {p.certPath + ".tmp", p.keyPath + ".tmp"}) ::unlink(f.c_str());
  for (const auto& f : stateFiles(p)) {
    ::unlink((f + ".restore").c_str());
    hostfile::RemoveLeftovers(f);
  }
  for (const auto& f : {p.hostnameFile, p.hostsPath, cloudFlag(p)}) hostfile::RemoveLeftovers(f);
  std::string tmp = tempBase();
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return;
  static constexpr std::string_view old = "tavrion-hostname-";
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() != old.size() + 6 || n.substr(0, old.size()) != old) continue;
    std::string full = tmp + "/" + std::string(n);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    std::filesystem::remove_all(full, ec);
  }
  ::closedir(d);
}

// A move that was cut off, found by the next one.
struct Recovered {
  std::string name, previous;  // the cut move's
  bool finished = false;       // it was past its point of no return
  bool synced = false;         // the Linux host name followed
  bool any = false;
};

// Puts back or finishes the move whose backup is there. Throws when the
// files cannot all be put back; the backup then stays for the next run.
Recovered recoverCutMove(const Paths& p, const proc::Runner& run) {
  removeStrays(p);
  Recovered r;
  const std::string& dir = p.backupDir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return r;
    throw hostfile::errnoError("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a folder");
  if (!exists(dir + "/" + savedMark)) {
    removeBackup(dir);
    return r;
  }
  r.any = true;
  r.name = trimmed(hostfile::ReadIfExists(dir + "/" + nameFile).value_or(""));
  r.previous = trimmed(hostfile::ReadIfExists(dir + "/" + previousFile).value_or(""));
  if (exists(dir + "/" + liveMark)) {
    r.finished = true;
    if (patterns::Matches(patterns::hostnameRe(), r.name)) {
      try {
        syncSystemHostname(p, run, r.name);
        r.synced = true;
      } catch (const std::exception&) {
      }
    }
    cut::Point("hostname.cut_finished");
    removeBackup(dir);
    return r;
  }
  restoreHostnameState(p, dir);
  cut::Point("hostname.cut_put_back");
  // The cut run may have reloaded nginx with the new files.
  runProgram(run, "nginx", {"-s", "reload"});
  removeBackup(dir);
  return r;
}

}  // namespace

std::string backupHostnameState(const Paths& p, const std::string& name, const std::string& previous) {
  const std::string& dir = p.backupDir;
  if (::mkdir(dir.c_str(), 0700) != 0) throw hostfile::errnoError("mkdir", dir, errno);
  try {
    // It holds a copy of the key: root's alone, whatever the umask.
    if (::chmod(dir.c_str(), 0700) != 0) throw hostfile::errnoError("chmod", dir, errno);
    syncFolder(hostfile::DirOf(dir));
    auto files = stateFiles(p);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string base = dir + "/" + std::to_string(i);
      struct stat st {};
      writePrivate(base, hostfile::Read(files[i]));
      if (::stat(files[i].c_str(), &st) != 0) throw hostfile::errnoError("stat", files[i], errno);
      struct stat lst {};
      if (::lstat(files[i].c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(files[i].c_str(), target.data(), target.size());
        if (n >= 0) {
          target.resize(static_cast<std::size_t>(n));
          try {
            writePrivate(base + ".link", target);
          } catch (const std::exception&) {
          }
        }
      }
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      try {
        writePrivate(base + ".mode", mode);
      } catch (const std::exception&) {
      }
    }
    writePrivate(dir + "/" + nameFile, name);
    writePrivate(dir + "/" + previousFile, previous);
    syncFolder(dir);
    writePrivate(dir + "/" + savedMark, "");
    syncFolder(dir);
  } catch (...) {
    removeBackup(dir);
    throw;
  }
  return dir;
}

void restoreHostnameState(const Paths& p, const std::string& dir) {
  auto files = stateFiles(p);
  std::exception_ptr first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string base = dir + "/" + std::to_string(i);
    try {
      if (auto target = hostfile::ReadIfExists(base + ".link")) {
        // Made beside it and renamed over it: the path is never missing.
        std::string fresh = files[i] + ".restore";
        if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) throw hostfile::errnoError("remove", fresh, errno);
        int rc;
        do {
          rc = ::symlink(target->c_str(), fresh.c_str());
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw hostfile::errnoError("symlink", fresh, errno);
        if (::rename(fresh.c_str(), files[i].c_str()) != 0) {
          int e = errno;
          ::unlink(fresh.c_str());
          throw hostfile::errnoError("rename", fresh, e);
        }
        try {
          syncFolder(hostfile::DirOf(files[i]));
        } catch (const std::exception&) {
        }
        // A site rewritten through its link changed the file it points to:
        // that file gets its content back too.
        std::string saved = hostfile::Read(base);
        if (hostfile::ReadIfExists(files[i]) != saved) hostfile::Replace(files[i], saved);
        continue;
      }
      writeKeepingMode(files[i], hostfile::Read(base), base + ".mode", i == 1);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void syncSystemHostname(const Paths& p, const proc::Runner& run, const std::string& name) {
  if (!runProgram(run, "hostnamectl", {"set-hostname", name}).ok()) {
    proc::Ran r = runProgram(run, "hostname", {name});
    if (!r.ok()) throw std::runtime_error("hostname: " + r.error + ": " + trimmed(r.out));
    hostfile::Replace(p.hostnameFile, name + "\n", 0644);
  }
  cut::Point("hostname.system_named");
  std::string hosts = hostfile::Read(p.hostsPath);
  std::string line = "127.0.1.1 " + name + " " + name.substr(0, name.find('.'));
  // Line by line: a line of the address alone never swallows the next one.
  std::string out;
  bool replaced = false;
  std::string_view rest = hosts;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view cur = rest.substr(0, nl);
    if (isHostsLine(cur)) {
      out += line;
      replaced = true;
    } else {
      out += cur;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  if (!replaced) out += "\n" + line + "\n";
  hostfile::Replace(p.hostsPath, out, 0644);
  cut::Point("hostname.hosts_written");
  struct stat st {};
  if (::stat(p.cloudCfg.c_str(), &st) == 0) {
    try {
      hostfile::MakeDir(p.cloudFlagDir, 0755);
      hostfile::Replace(cloudFlag(p), "preserve_hostname: true\n", 0644);
    } catch (const std::exception&) {
    }
  }
}

Moved SetHostname(const Paths& p, const proc::Runner& run, std::string_view raw) {
  std::string name(text::TrimSpace(raw));
  if (name.empty()) throw ValidationError("hostname_required", "--hostname is required");
  if (!patterns::Matches(patterns::hostnameRe(), name))
    throw ValidationError("invalid_hostname", "--hostname must be a valid domain name");
  // Taken before the current name is read, and never skipped: a move that
  // cannot take it does not run.
  std::optional<hostfile::Lock> lock;
  if (!p.lockPath.empty()) {
    try {
      lock.emplace(p.lockPath, false);
    } catch (const std::exception& e) {
      throw AppError("system_error", "lock_failed", e.what());
    }
    if (!lock->held())
      throw AppError("unavailable", "busy", "another host name change is running, try again in a moment");
  }
  // The signals of a shutdown or a dropped terminal wait for the step under
  // way; see the header.
  cut::Shield shield;
  Moved m;
  m.hostname = name;
  Recovered found;
  try {
    found = recoverCutMove(p, run);
  } catch (const std::exception& e) {
    throw AppError("system_error", "restore_failed",
                   std::string("putting back the files of a host name change that was cut off: ") + e.what() +
                       " (the next run tries again)");
  }
  if (found.any)
    m.repaired.push_back("a change to " + text::Quote(found.name) + " that was cut off was " +
                         (found.finished ? "finished" : "rolled back"));
  try {
    m.previous = currentPanelHostname(p);
  } catch (const std::exception& e) {
    throw AppError("system_error", "hostname_detect_failed", e.what());
  }
  // The move this run asks for is the one that was cut off, now finished.
  if (found.finished && found.name == name) {
    m.previous = found.previous;
    m.systemHostnameSynced = found.synced;
    return m;
  }
  bool sitesServe = name == m.previous;
  for (const auto& site : p.vhostFiles) sitesServe = sitesServe && servesOnly(site, name);
  if (sitesServe && certificateServes(p, name)) {
    if (hostNamed(p, name))
      throw ValidationError("hostname_unchanged", "the panels are already served at " + text::Quote(name));
    // The files are the name's already: only what follows a reload (a move
    // cut off after its files, or a host name that could not follow) is
    // brought in line.
    runProgram(run, "nginx", {"-s", "reload"});
    try {
      syncSystemHostname(p, run, name);
      m.systemHostnameSynced = true;
    } catch (const std::exception&) {
    }
    return m;
  }
  try {
    m.replacedACME = isACMECert(p);
  } catch (const std::exception&) {
  }
  std::string dir;
  try {
    dir = backupHostnameState(p, name, m.previous);
  } catch (const std::exception& e) {
    throw AppError("system_error", "backup_failed", e.what());
  }
  cut::Point("hostname.backup_saved");

  std::string still = " \xe2\x80\x94 rolled back, panels still reachable at " + text::Quote(m.previous);
  auto rollBack = [&](const char* key, const std::string& why) {
    try {
      restoreHostnameState(p, dir);
    } catch (const std::exception& e) {
      // The backup stays where the next run finds it.
      throw AppError("system_error", key,
                     why + " \xe2\x80\x94 the files could not all be put back (" + e.what() +
                         "): the next run puts them back");
    }
    cut::Point("hostname.files_put_back");
    runProgram(run, "nginx", {"-s", "reload"});
    removeBackup(dir);
    throw AppError("system_error", key, why + still);
  };
  // A signal that came during the last step: the move ends, put back.
  auto interrupted = [&] {
    if (int sig = shield.Take()) rollBack("interrupted", "interrupted by " + cut::SignalName(sig));
  };
  interrupted();
  for (const auto& site : p.vhostFiles) {
    try {
      replaceServerName(site, name);
    } catch (const std::exception& e) {
      rollBack("vhost_update_failed", "updating " + site + ": " + e.what());
    }
    cut::Point("hostname.site_rewritten");
    interrupted();
  }
  try {
    generateSelfSignedCert(p, run, name);
  } catch (const std::exception& e) {
    rollBack("tls_failed", e.what());
  }
  cut::Point("hostname.certificate_replaced");
  interrupted();
  proc::Ran test = runProgram(run, "nginx", {"-t"});
  if (!test.ok()) rollBack("nginx_config_invalid", trimmed(test.out));
  cut::Point("hostname.config_checked");
  interrupted();
  proc::Ran reload = runProgram(run, "nginx", {"-s", "reload"});
  if (!reload.ok()) rollBack("nginx_reload_failed", reload.error);
  // nginx serves the new name: from here the move is finished, whatever
  // comes. A run ended before the mark is on disk is put back by the next
  // (the files and nginx alike), which is the state before it as whole.
  cut::Point("hostname.nginx_reloaded");
  try {
    writePrivate(dir + "/" + liveMark, "");
    syncFolder(dir);
  } catch (const std::exception&) {
    // Without the mark the next run would put back a move nginx took.
    removeBackup(dir);
  }
  cut::Point("hostname.change_live");
  try {
    syncSystemHostname(p, run, name);
    m.systemHostnameSynced = true;
  } catch (const std::exception&) {
  }
  removeBackup(dir);
  cut::Point("hostname.moved");
  return m;
}

}  // namespace panelhost
