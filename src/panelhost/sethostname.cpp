#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/apperror/app_error.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "panelhost/panelhost.hpp"

namespace panelhost {

namespace {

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

void writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
  if (::close(fd) != 0) throw hostfile::errnoError("close", path, errno);
}

void removeAll(const std::string& dir) {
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
  ::unlink(p.certPath.c_str());
  ::unlink(p.keyPath.c_str());
  if (::rename(certTmp.c_str(), p.certPath.c_str()) != 0) throw hostfile::errnoError("rename", certTmp, errno);
  if (::rename(keyTmp.c_str(), p.keyPath.c_str()) != 0) throw hostfile::errnoError("rename", keyTmp, errno);
}

std::string tempBase(const Paths& p) {
  if (!p.tempDir.empty()) return p.tempDir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

bool isHostsLine(std::string_view line) {
  static constexpr std::string_view addr = "127.0.1.1";
  return line.size() > addr.size() && line.substr(0, addr.size()) == addr &&
         (line[addr.size()] == ' ' || line[addr.size()] == '\t');
}

}  // namespace

std::string backupHostnameState(const Paths& p) {
  std::string dir = tempBase(p) + "/tavrion-hostname-XXXXXX";
  if (!::mkdtemp(dir.data())) throw hostfile::errnoError("mkdir", dir, errno);
  auto files = stateFiles(p);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string base = dir + "/" + std::to_string(i);
    struct stat st {};
    try {
      writePrivate(base, hostfile::Read(files[i]));
      if (::stat(files[i].c_str(), &st) != 0) throw hostfile::errnoError("stat", files[i], errno);
    } catch (...) {
      removeAll(dir);
      throw;
    }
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
  return dir;
}

void restoreHostnameState(const Paths& p, const std::string& dir) {
  auto files = stateFiles(p);
  std::exception_ptr first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string base = dir + "/" + std::to_string(i);
    try {
      if (auto target = hostfile::ReadIfExists(base + ".link")) {
        if (::unlink(files[i].c_str()) != 0 && errno != ENOENT) throw hostfile::errnoError("remove", files[i], errno);
        int rc;
        do {
          rc = ::symlink(target->c_str(), files[i].c_str());
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw hostfile::errnoError("symlink", files[i], errno);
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
  struct stat st {};
  if (::stat(p.cloudCfg.c_str(), &st) == 0) {
    try {
      ::mkdir(p.cloudFlagDir.c_str(), 0755);
      hostfile::Replace(p.cloudFlagDir + "/" + p.cloudFlagFile, "preserve_hostname: true\n", 0644);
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
  Moved m;
  m.hostname = name;
  try {
    m.previous = currentPanelHostname(p);
  } catch (const std::exception& e) {
    throw AppError("system_error", "hostname_detect_failed", e.what());
  }
  if (name == m.previous)
    throw ValidationError("hostname_unchanged", "the panels are already served at " + text::Quote(name));
  try {
    m.replacedACME = isACMECert(p);
  } catch (const std::exception&) {
  }
  std::string dir;
  try {
    dir = backupHostnameState(p);
  } catch (const std::exception& e) {
    throw AppError("system_error", "backup_failed", e.what());
  }
  struct Remove {
    std::string d;
    ~Remove() { removeAll(d); }
  } remove{dir};

  std::string still = " \xe2\x80\x94 rolled back, panels still reachable at " + text::Quote(m.previous);
  auto rollBack = [&](AppError err) {
    try {
      restoreHostnameState(p, dir);
    } catch (const std::exception&) {
    }
    runProgram(run, "nginx", {"-s", "reload"});
    throw err;
  };
  for (const auto& site : p.vhostFiles) {
    try {
      replaceServerName(site, name);
    } catch (const std::exception& e) {
      rollBack(AppError("system_error", "vhost_update_failed", "updating " + site + ": " + e.what() + still));
    }
  }
  try {
    generateSelfSignedCert(p, run, name);
  } catch (const std::exception& e) {
    rollBack(AppError("system_error", "tls_failed", e.what() + still));
  }
  proc::Ran test = runProgram(run, "nginx", {"-t"});
  if (!test.ok()) rollBack(AppError("system_error", "nginx_config_invalid", trimmed(test.out) + still));
  proc::Ran reload = runProgram(run, "nginx", {"-s", "reload"});
  if (!reload.ok()) rollBack(AppError("system_error", "nginx_reload_failed", reload.error + still));

  try {
    syncSystemHostname(p, run, name);
    m.systemHostnameSynced = true;
  } catch (const std::exception&) {
  }
  return m;
}

}  // namespace panelhost
