#include "rootaccess/rootaccess.hpp"

#include "core/proc/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/io/io.hpp"
#include "core/text/text.hpp"

namespace rootaccess {

namespace {

const char* kindText(Error::Kind k) {
  switch (k) {
    case Error::NoKey: return "no_root_key";
    case Error::LastKey: return "last_key_password_disabled";
    case Error::NotEffective: return "setting_not_effective";
    case Error::SSHNotPresent: return "sshd_not_installed";
    case Error::KeyNeverUsed: return "key_never_used";
    case Error::NotFound: return "no such file or directory";
  }
  return "";
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// How a run ended, in the form error texts show it.
std::string runError(const proc::Result& r) {
  if (r.timedOut) return "timed out";
  if (r.signal) return "signal " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

std::vector<std::string> splitLines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> readLines(const std::string& text, bool exists) {
  if (!exists) return {};
  return splitLines(text);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string fingerprintOf(const Host& h, const std::string& line) {
  if (h.Fingerprint) return h.Fingerprint(line);
  return KeygenFingerprint(line, "quillbar-sshkey-", h.Run);
}

std::optional<Key> parseKey(const Host& h, std::string_view raw) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  Key k;
  try {
    k.Fingerprint = fingerprintOf(h, line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  k.PublicKey = line;
  auto w = words(line);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].rfind("ssh-", 0) == 0 || w[i].rfind("ecdsa-", 0) == 0 || w[i].rfind("sk-", 0) == 0) {
      k.Type = w[i];
      for (std::size_t j = i + 2; j < w.size(); ++j) k.Comment += (k.Comment.empty() ? "" : " ") + w[j];
      break;
    }
  }
  return k;
}

std::vector<std::string> fileLines(const Host& h) {
  auto content = hostfile::ReadIfExists(h.AuthorizedKeysPath);
  return readLines(content.value_or(""), content.has_value());
}

// Lines of authorized_keys are changed under the lock that the managed
// block's writer takes too.
void rewrite(const Host& h, const std::function<std::vector<std::string>(std::vector<std::string>)>& change) {
  hostfile::UpdateAuthorizedKeys(h.AuthorizedKeysPath, 0700, true, [&](const std::optional<std::string>& current) {
    return joinLines(change(readLines(current.value_or(""), current.has_value())));
  });
}

proc::Result runProgram(const Host& h, const std::string& path, std::vector<std::string> args,
                        const std::string& input = "") {
  proc::Spec s;
  s.argv.push_back(path);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.input = input;
  s.mergeStderr = true;
  s.timeout = std::chrono::seconds(60);
  return h.Run(s);
}

std::string programPath(const std::string& name) { return proc::LookPathOr(name, "/usr/bin/" + name); }

// sshd on the search path, else the fallback; nullopt when neither.
std::optional<proc::Result> runSSHD(const Host& h, std::vector<std::string> args) {
  std::optional<std::string> path;
  if (std::string found = proc::LookPath("sshd"); !found.empty()) path = found;
  struct stat st;
  if (!path && ::stat(h.SSHDFallback.c_str(), &st) == 0) path = h.SSHDFallback;
  if (!path) return std::nullopt;
  try {
    return runProgram(h, *path, std::move(args));
  } catch (const proc::StartError&) {
    return std::nullopt;
  }
}

struct Effective {
  std::string permitRootLogin, passwordAuth;
  bool passwordIn() const { return permitRootLogin == "yes" && passwordAuth == "yes"; }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Root's two settings for each connection of ConnectionSpecs, the first
// from outside every Match block.
std::vector<Effective> effective(const Host& h) {
  std::vector<Effective> all;
  for (const auto& spec : ConnectionSpecs(h.SSHDConfigPath)) {
    auto r = runSSHD(h, {"-T", "-C", spec});
    if (!r) throw Error(Error::SSHNotPresent);
    if (!r->ok()) throw std::runtime_error("sshd -T: " + proc::Output(*r));
    Effective e;
    for (const auto& line : splitLines(r->out)) {
      auto w = words(line);
      if (w.size() < 2) continue;
      std::string key = lower(w[0]), value = lower(w[1]);
      if (key == "permitrootlogin") e.permitRootLogin = value;
      if (key == "passwordauthentication") e.passwordAuth = value;
    }
    all.push_back(e);
  }
  return all;
}

// What the status shows of root's settings.
Effective shown(const std::vector<Effective>& all) {
  for (const auto& e : all)
    if (e.passwordIn()) return e;
  return all.front();
}

std::chrono::system_clock::time_point now(const Host& h) {
  return h.Now ? h.Now() : std::chrono::system_clock::now();
}

std::map<std::string, Use> lastUses(const Host& h) {
  std::map<std::string, Use> uses;
  try {
    auto r = runProgram(h, programPath("journalctl"),
                        {"-u", "ssh", "-u", "sshd", "--no-pager", "-o", "short-iso", "--since", "180 days ago"});
    if (r.ok()) ScanUses(r.out, now(h), uses);
  } catch (const proc::StartError&) {
  }
  if (uses.empty())
    for (const auto& log : h.AuthLogs) {
      try {
        if (auto content = hostfile::ReadIfExists(log)) ScanUses(*content, now(h), uses);
      } catch (const std::exception&) {
      }
    }
  return uses;
}

// Writes all of `content` to `fd` and closes it; a failure names `path`.
void writeAndClose(int fd, const std::string& path, std::string_view content) {
  if (io::writeAll(fd, content, io::Forever) != io::Status::ok) {
    int err = errno;
    ::close(fd);
    fail("writing", path, err);
  }
  if (::close(fd) != 0) fail("closing", path, errno);
}

// A new drop-in is 0644 whatever the umask, as sshd's other files are.
void writeInPlace(const std::string& path, const std::string& content) {
  int fd = hostfile::OpenOrCreate(path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("writing", path, errno);
  if (io::writeAll(fd, content, io::Forever) != io::Status::ok || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail("writing", path, err);
  }
  if (::close(fd) != 0) fail("closing", path, errno);
}

// The drop-in is written in place, so what it held is kept on disk until
// the change is through: a run ended while sshd tests it (or while it is
// half written) leaves this beside it, and the next run puts it back. A
// dotted name that no Include of the folder reads ("*.conf", "*").
std::string previousPath(const Host& h) {
  std::string dir = hostfile::DirOf(h.DropInPath);
  std::string base = h.DropInPath.substr(h.DropInPath.rfind('/') + 1);
  return dir + "/." + base + ".previous";
}

// The first line says whether there was a drop-in; its content follows.
constexpr std::string_view hadFile = "present\n", hadNone = "absent\n";

void putBack(const Host& h, const std::optional<std::string>& previous) {
  if (previous)
    writeInPlace(h.DropInPath, *previous);
  else if (::unlink(h.DropInPath.c_str()) != 0 && errno != ENOENT)
    fail("removing", h.DropInPath, errno);
}

void forgetPrevious(const Host& h) {
  std::string saved = previousPath(h);
  if (::unlink(saved.c_str()) != 0 && errno != ENOENT) fail("removing", saved, errno);
}

void defaultReload(const Host& h) {
  for (const char* unit : {"ssh", "sshd"}) {
    try {
      if (runProgram(h, programPath("systemctl"), {"reload", unit}).ok()) return;
    } catch (const proc::StartError&) {
    }
  }
  throw std::runtime_error("could not reload the SSH service");
}

// A change of the drop-in that a run did not see through (killed while
// sshd tested it, or while it was written): the drop-in gets back what it
// held before, and sshd, which that run may have reloaded, reads it again.
// Under the lock of root's ways in.
void putBackCutChange(const Host& h) {
  std::string saved = previousPath(h);
  hostfile::RemoveLeftovers(saved);
  std::optional<std::string> kept = hostfile::ReadIfExists(saved);
  if (!kept) return;
  std::optional<std::string> previous;
  if (kept->rfind(hadFile, 0) == 0) previous = kept->substr(hadFile.size());
  else if (kept->rfind(hadNone, 0) != 0) throw std::runtime_error(saved + " is not a saved drop-in");
  putBack(h, previous);
  cut::Point("rootaccess.cut_put_back");
  try {
    if (h.Reload)
      h.Reload();
    else
      defaultReload(h);
  } catch (const std::exception&) {
    // sshd not running reads the file when it starts.
  }
  forgetPrevious(h);
}

}  // namespace

Error::Error(Kind k) : std::runtime_error(kindText(k)), kind(k) {}

// Each record's fields in the order the answers show them.
text::ordered_json ToJSON(const Status& s) {
  return {{"ssh_installed", s.SSHInstalled},
          {"permit_root_login", s.PermitRootLogin},
          {"password_authentication", s.PasswordAuth},
          {"password_login_enabled", s.PasswordLoginEnabled},
          {"key_count", s.KeyCount},
          {"used_key_count", s.UsedKeyCount}};
}

text::ordered_json ToJSON(const Key& k) {
  return {{"fingerprint", k.Fingerprint}, {"comment", k.Comment},    {"type", k.Type},     {"public_key", k.PublicKey},
          {"managed", k.Managed},         {"last_used", k.LastUsed}, {"last_ip", k.LastIP}};
}

text::ordered_json ToJSON(const Identity& i) {
  return {{"exists", i.Exists},
          {"public_key", i.PublicKey},
          {"fingerprint", i.Fingerprint},
          {"private_exists", i.PrivateExists},
          {"path", i.Path}};
}

std::string KeygenFingerprint(const std::string& line, const std::string& prefix, const proc::SpecRunner& run) {
  std::string tmp = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX.pub")).string();
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) fail("creating a temporary file for", "the key", errno);
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  std::string content = line + "\n";
  writeAndClose(fd, tmp, content);
  proc::Spec s;
  s.argv = {programPath("ssh-keygen"), "-lf", tmp};
  s.mergeStderr = true;
  s.timeout = std::chrono::seconds(30);
  proc::Result r;
  try {
    r = run(s);
  } catch (const proc::StartError& e) {
    throw std::runtime_error(std::string("not a valid SSH public key: ") + e.what());
  }
  if (!r.ok()) throw std::runtime_error("not a valid SSH public key: " + proc::Output(r));
  auto w = words(r.out);
  if (w.size() < 2) throw std::runtime_error("unexpected ssh-keygen output: " + proc::Output(r));
  return w[1];
}

void ScanUses(const std::string& text, std::chrono::system_clock::time_point now, std::map<std::string, Use>& out) {
  // After the time, the host and the program field, which must be sshd's,
  // with the message right after it: a user name or a line sent through
  // logger that merely holds the words never counts as a root login.
  static const RE2 re(
      "^[ \\t]+\\S+[ \\t]+(?:sshd|sshd-session)\\[\\d+\\]: Accepted publickey for root from (\\S+) port \\d+ "
      "ssh2: \\S+ (SHA256:\\S+)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - start > 64 * 1024) return;
    std::string_view line(text.data() + start, end - start);
    std::string ip, fp;
    if (auto t = text::ParseLogTime(line, now);
        t && RE2::PartialMatch(re2::StringPiece(line.data() + t->length, line.size() - t->length), re, &ip, &fp))
      out[fp] = {t->zoned ? std::string(line.substr(0, t->length))
                          : text::LocalRFC3339(std::chrono::system_clock::to_time_t(t->at)),
                 ip};
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::vector<Key> ListKeys(const Host& h) {
  std::vector<Key> keys;
  for (const auto& line : fileLines(h))
    if (auto k = parseKey(h, line)) keys.push_back(*k);
  if (!keys.empty()) {
    auto uses = h.LastUsesFunc ? h.LastUsesFunc() : lastUses(h);
    for (auto& k : keys)
      if (auto it = uses.find(k.Fingerprint); it != uses.end()) {
        k.LastUsed = it->second.At;
        k.LastIP = it->second.IP;
      }
  }
  return keys;
}

Status GetStatus(const Host& h) {
  Status s;
  auto keys = ListKeys(h);
  s.KeyCount = static_cast<int>(keys.size());
  for (const auto& k : keys)
    if (!k.LastUsed.empty()) ++s.UsedKeyCount;
  try {
    Effective e = shown(effective(h));
    s.SSHInstalled = true;
    s.PermitRootLogin = e.permitRootLogin;
    s.PasswordAuth = e.passwordAuth;
    s.PasswordLoginEnabled = e.passwordIn();
  } catch (const Error& e) {
    if (e.kind != Error::SSHNotPresent) throw;
  }
  return s;
}

Key AddKey(const std::string& raw, const Host& h) {
  std::string line = trim(raw);
  if (line.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("the key must be a single line");
  auto key = parseKey(h, line);
  if (!key) throw std::runtime_error("not a valid SSH public key (type, key, optional comment; no options)");
  // The duplicate test and the append happen under the file's lock, so two
  // additions at once can neither both pass nor lose one another.
  rewrite(h, [&](std::vector<std::string> lines) {
    for (const auto& l : lines)
      if (auto k = parseKey(h, l); k && k->Fingerprint == key->Fingerprint)
        throw std::runtime_error("this key is already authorized for root");
    lines.push_back(line);
    return lines;
  });
  return *key;
}

void DeleteKey(const std::string& fingerprint, const Host& h) {
  rewrite(h, [&](std::vector<std::string> lines) {
    std::vector<std::string> kept;
    int left = 0;
    bool dropped = false;
    for (auto& l : lines) {
      auto k = parseKey(h, l);
      if (k && k->Fingerprint == fingerprint) {
        dropped = true;
        continue;
      }
      if (k) ++left;
      kept.push_back(std::move(l));
    }
    if (!dropped) throw Error(Error::NotFound);
    if (left == 0) {
      // Without sshd there is no SSH login to lose; settings that cannot be
      // read may still let root in by key only, so the last key stays.
      try {
        for (const Effective& e : effective(h))
          if (!e.passwordIn() && e.permitRootLogin != "no") throw Error(Error::LastKey);
      } catch (const Error& e) {
        if (e.kind != Error::SSHNotPresent) throw;
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the last root key stays: sshd's settings could not be read (") +
                                 e.what() + ")");
      }
    }
    return kept;
  });
}

void SetPasswordLogin(bool enabled, bool acknowledgeUntested, const Host& h) {
  // Root's ways in change one run at a time, under the lock of root's
  // authorized_keys: switching the password login off checks that a key
  // stays, and deleting the last key checks that the password login stays,
  // so neither may pass its check while the other changes what it checked.
  // The lock also keeps two runs from restoring each other's drop-in.
  std::string keysDir = hostfile::DirOf(h.AuthorizedKeysPath);
  hostfile::MakeDir(keysDir, 0700);
  hostfile::Lock lock(h.AuthorizedKeysPath + ".lock");
  putBackCutChange(h);
  if (!enabled) {
    auto keys = ListKeys(h);
    if (keys.empty()) throw Error(Error::NoKey);
    bool used = false;
    for (const auto& k : keys) used = used || !k.LastUsed.empty();
    if (!used && !acknowledgeUntested) throw Error(Error::KeyNeverUsed);
  }
  effective(h);
  std::optional<std::string> previous;
  try {
    previous = hostfile::ReadIfExists(h.DropInPath);
  } catch (const std::exception&) {
  }
  hostfile::MakeDir(hostfile::DirOf(h.DropInPath), 0755);
  // Saving, writing, testing and reloading are one step: a shutdown's or a
  // dropped terminal's signal ends the run once it is through (or put back).
  cut::Shield shield;
  hostfile::ReplaceWithMode(previousPath(h),
                            previous ? std::string(hadFile) + *previous : std::string(hadNone), 0600);
  cut::Point("rootaccess.previous_saved");
  try {
    writeInPlace(h.DropInPath, std::string("# Managed by Quillbar (server access page) — do not edit by hand.\n") +
                                   "PermitRootLogin " + (enabled ? "yes" : "prohibit-password") + "\n");
    cut::Point("rootaccess.dropin_written");
    auto t = runSSHD(h, {"-t"});
    if (!t) throw Error(Error::SSHNotPresent);
    if (!t->ok()) throw std::runtime_error("sshd -t: " + proc::Output(*t));
    // Every connection must see the change: a Match block that gives
    // root other settings for some addresses makes it not effective, as a
    // file that sshd reads before the drop-in does.
    for (const Effective& e : effective(h))
      if (enabled != e.passwordIn()) throw Error(Error::NotEffective);
    cut::Point("rootaccess.dropin_tested");
    if (h.Reload)
      h.Reload();
    else
      defaultReload(h);
  } catch (...) {
    try {
      putBack(h, previous);
      forgetPrevious(h);
    } catch (const std::exception&) {
      // What was saved stays: the next run puts it back.
    }
    throw;
  }
  cut::Point("rootaccess.sshd_reloaded");
  forgetPrevious(h);
}

void SetPassword(const std::string& password, const Host& h) {
  proc::Result r;
  try {
    r = runProgram(h, programPath("chpasswd"), {}, "root:" + password + "\n");
  } catch (const proc::StartError& e) {
    throw std::runtime_error(std::string("chpasswd: ") + e.what() + ": ");
  }
  if (!r.ok()) throw std::runtime_error("chpasswd: " + runError(r) + ": " + proc::Output(r));
}

Identity GetIdentity(const Host& h) {
  Identity id;
  id.Path = h.IdentityDir + "/id_ed25519";
  struct stat st;
  id.PrivateExists = ::lstat(id.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string pub;
  std::optional<std::string> content = hostfile::ReadIfExists(id.Path + ".pub");
  if (content) {
    std::string head = content->substr(0, 4096);
    pub = trim(head.substr(0, head.find('\n')));
  } else if (id.PrivateExists) {
    try {
      auto r = runProgram(h, programPath("ssh-keygen"), {"-y", "-P", "", "-f", id.Path});
      if (r.ok()) pub = trim(r.out.substr(0, r.out.find('\n')));
    } catch (const proc::StartError&) {
    }
  }
  if (!pub.empty() && pub.find_first_of(std::string("\r\0", 2)) == std::string::npos) {
    try {
      id.Fingerprint = fingerprintOf(h, pub);
      id.PublicKey = pub;
      id.Exists = true;
    } catch (const std::exception&) {
      id.Fingerprint.clear();
    }
  }
  return id;
}

Identity GenerateIdentity(const Host& h) {
  if (::mkdir(h.IdentityDir.c_str(), 0700) != 0 && errno != EEXIST) fail("creating", h.IdentityDir, errno);
  if (::chmod(h.IdentityDir.c_str(), 0700) != 0) fail("setting the mode of", h.IdentityDir, errno);
  // Two runs at once would remove each other's halves: one pair is made at
  // a time, under the lock of root's SSH files.
  hostfile::MakeDir(hostfile::DirOf(h.AuthorizedKeysPath), 0700);
  hostfile::Lock lock(h.AuthorizedKeysPath + ".lock");
  std::string priv = h.IdentityDir + "/id_ed25519";
  for (const std::string& p : {priv, priv + ".pub"})
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail("removing", p, errno);
  std::string host;
  try {
    host = hostfile::ReadIfExists(h.HostnamePath).value_or("");
  } catch (const std::exception&) {
  }
  std::string comment = "root@";
  for (char c : host)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' || c == '-') comment += c;
  proc::Result r;
  try {
    r = runProgram(h, programPath("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", priv});
  } catch (const proc::StartError& e) {
    throw std::runtime_error(std::string("ssh-keygen: ") + e.what() + ": ");
  }
  if (!r.ok()) throw std::runtime_error("ssh-keygen: " + runError(r) + ": " + proc::Output(r));
  if (::chmod(priv.c_str(), 0600) != 0) fail("setting the mode of", priv, errno);
  if (::chmod((priv + ".pub").c_str(), 0644) != 0) fail("setting the mode of", priv + ".pub", errno);
  Identity id = GetIdentity(h);
  if (!id.Exists) throw std::runtime_error("the key was created but could not be read back");
  return id;
}

}  // namespace rootaccess
