#include "sysuser/sysuser.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/patterns/patterns.hpp"

namespace sysuser {

namespace {

void requireName(const std::string& account) {
  if (!patterns::Matches(patterns::accountNameRe(), account)) throw std::runtime_error("invalid account name");
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

[[noreturn]] void systemError(const std::string& path) {
  int e = errno;
  throw std::runtime_error(path + ": " + std::strerror(e));
}

// mkdir -p with `mode` for each directory it makes; existing ones are left.
void makeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        systemError(cur.string());
      }
      continue;
    }
    // Its mode whatever the umask: the customers' users pass through the
    // accounts folder to their homes.
    if (::mkdir(cur.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      systemError(cur.string());
    }
    if (::chmod(cur.c_str(), mode) != 0) systemError(cur.string());
  }
}

}  // namespace

Host RealHost() {
  Host h;
  h.run = proc::RunHost;
  h.lookup = [](const std::string& user) -> std::optional<Ids> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    while (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found) return std::nullopt;
    return Ids{found->pw_uid, found->pw_gid};
  };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

std::string UserName(const std::string& account) { return userPrefix + account; }

std::string HomePath(const std::string& root, const std::string& account) {
  return (std::filesystem::path(root) / "accounts" / account).string();
}

Ids Lookup(const Host& host, const std::string& account) {
  std::string user = UserName(account);
  auto ids = host.lookup(user);
  if (!ids) throw std::runtime_error("user: unknown user " + user);
  return *ids;
}

bool Exists(const Host& host, const std::string& account) { return host.lookup(UserName(account)).has_value(); }

void runLocked(const Host& host, const std::string& name, const std::vector<std::string>& args) {
  proc::Ran last;
  for (int i = 0; i < 10; ++i) {
    proc::Call call;
    call.program = name;
    call.args = args;
    call.timeout = std::chrono::seconds(60);
    last = host.run(call);
    if (last.ok()) return;
    if (last.out.find("lock") == std::string::npos) break;
    host.sleep(std::chrono::milliseconds(300));
  }
  throw std::runtime_error(name + ": " + last.error + ": " + trimmed(last.out));
}

void Create(const Host& host, const std::string& root, const std::string& account) {
  requireName(account);
  std::string home = HomePath(root, account);
  makeDirs(std::filesystem::path(home).parent_path().string(), 0711);
  std::string user = UserName(account);
  if (!host.lookup(user))
    runLocked(host, "useradd",
              {"-m", "-d", home, "-K", "HOME_MODE=0700", "-s", loginShell, "-c", userComment, user});
  Ids ids = Lookup(host, account);
  makeDirs(home, 0700);
  while (::chown(home.c_str(), ids.uid, ids.gid) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    throw std::runtime_error("chown " + home + ": " + std::strerror(e));
  }
  if (::chmod(home.c_str(), 0700) != 0) systemError(home);
}

void Delete(const Host& host, const std::string& account) {
  requireName(account);
  std::string user = UserName(account);
  if (!host.lookup(user)) return;
  runLocked(host, "userdel", {"-r", user});
}

}  // namespace sysuser
