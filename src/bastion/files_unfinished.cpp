#include "bastion/files_unfinished.hpp"

#include "core/secret/secret.hpp"

namespace bastion {

namespace {

constexpr std::string_view uploadPrefix = ".tavrion-upload-", asidePrefix = ".tavrion-aside-";
constexpr std::size_t tokenLength = 32;

bool isToken(std::string_view s) {
  if (s.size() != tokenLength) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

enum class There { yes, no, unknown };

// Whether something is at `path`; a connection that failed throws.
There at(sftp::Client& c, const std::string& path) {
  try {
    c.LStat(path);
    return There::yes;
  } catch (const sftp::Error& e) {
    if (e.kind != sftp::Error::status) throw;
    return e.code == sftp::noSuchFile ? There::no : There::unknown;
  }
}

// A request whose refusal by the server is no matter; a connection that
// failed throws.
template <class F>
bool tried(F f) {
  try {
    f();
    return true;
  } catch (const sftp::Error& e) {
    if (e.kind != sftp::Error::status) throw;
    return false;
  }
}

}  // namespace

std::optional<UnfinishedName> unfinishedName(std::string_view name) {
  if (name.substr(0, uploadPrefix.size()) == uploadPrefix) {
    if (!isToken(name.substr(uploadPrefix.size()))) return std::nullopt;
    return UnfinishedName{};
  }
  if (name.substr(0, asidePrefix.size()) == asidePrefix) {
    std::string_view rest = name.substr(asidePrefix.size());
    if (rest.size() < tokenLength + 2 || !isToken(rest.substr(0, tokenLength)) || rest[tokenLength] != '-')
      return std::nullopt;
    std::string_view target = rest.substr(tokenLength + 1);
    if (target == "." || target == "..") return std::nullopt;
    return UnfinishedName{true, std::string(target)};
  }
  return std::nullopt;
}

std::string newUploadToken() {
  unsigned char b[tokenLength / 2];
  secret::RandomBytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string uploadName(const std::string& token) { return std::string(uploadPrefix) + token; }

std::string asideName(const std::string& token, std::string_view target) {
  return std::string(asidePrefix) + token + "-" + std::string(target);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string inFolder(const std::string& folder, std::string_view name) {
  return (folder == "/" ? "/" : folder + "/") + std::string(name);
}

void Unfinished::begin(const std::string& server, const std::string& path) {
  std::lock_guard l(mu_);
  inUse_.emplace(server, path);
}

void Unfinished::end(const std::string& server, const std::string& path) {
  std::lock_guard l(mu_);
  inUse_.erase({server, path});
}

bool Unfinished::inUse(const std::string& server, const std::string& path) {
  std::lock_guard l(mu_);
  return inUse_.count({server, path}) > 0;
}

void Unfinished::leave(const std::string& server, const std::string& path) {
  std::lock_guard l(mu_);
  left_[server].insert(path);
}

void Unfinished::settled(const std::string& server, const std::string& path) {
  std::lock_guard l(mu_);
  auto it = left_.find(server);
  if (it == left_.end()) return;
  it->second.erase(path);
  if (it->second.empty()) left_.erase(it);
}

bool Unfinished::anyLeft(const std::string& server) {
  std::lock_guard l(mu_);
  return left_.count(server) > 0;
}

std::vector<std::string> Unfinished::takeLeft(const std::string& server) {
  std::lock_guard l(mu_);
  auto it = left_.find(server);
  if (it == left_.end()) return {};
  std::vector<std::string> out(it->second.begin(), it->second.end());
  left_.erase(it);
  return out;
}

std::optional<sftp::Entry> settleUnfinished(sftp::Client& c, const std::string& folder, const sftp::Entry& e,
                                            const UnfinishedName& u, std::optional<bool> targetThere) {
  const std::string path = inFolder(folder, e.name);
  if (!u.aside) {
    tried([&] { c.Remove(path); });
    return std::nullopt;
  }
  const std::string target = inFolder(folder, u.target);
  There there = targetThere ? (*targetThere ? There::yes : There::no) : at(c, target);
  if (there == There::no) {
    // Version 3's rename takes no name that came meanwhile.
    if (tried([&] { c.Rename(path, target); })) {
      sftp::Entry back = e;
      back.name = u.target;
      return back;
    }
    there = at(c, target);
  }
  // The original is removed only once its name holds a file again.
  if (there == There::yes) tried([&] { c.Remove(path); });
  return std::nullopt;
}

}  // namespace bastion
