#include "sysuser/sysuser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "core/cut/cut.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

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

[[noreturn]] void systemError(const std::string& path, int e) { throw std::runtime_error(path + ": " + std::strerror(e)); }
[[noreturn]] void systemError(const std::string& path) { systemError(path, errno); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// mkdir -p with `mode` for each directory it makes; existing ones are left.
// These are the install root's own folders, which only root writes.
void makeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) systemError(cur.string(), ENOTDIR);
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

// The folder `accounts` itself is root's (an administrator may have made
// it a link to another volume); what is inside it is looked at through
// this descriptor only.
int openAccounts(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Where Delete sets a home aside before its user goes: a name no account
// can have (account names hold no dot), so whatever stands there is the
// rest of a removal that was cut, never an account's home.
std::string asideName(const std::string& account) { return "." + account + ".removed"; }

// Removes `name` in the folder `parent`, and when it is a folder all it
// holds, without following a link at any depth: a link is removed itself.
// Each folder is opened with O_NOFOLLOW relative to its parent's
// descriptor, so a folder swapped for a link meanwhile is never entered.
// The walk keeps one descriptor per level, not a stack frame.
void removeTree(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR) systemError(path);
  struct Level {
    DIR* dir;
    std::string name, path;
  };
  std::vector<Level> levels;
  struct Closer {
    std::vector<Level>& l;
    ~Closer() {
      for (auto& x : l) ::closedir(x.dir);
    }
  } closer{levels};
  auto enter = [&](int at, const std::string& n, const std::string& p) {
    int fd = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      if (errno != ENOTDIR && errno != ELOOP) systemError(p);
      // No longer a folder: whatever it is now goes itself.
      if (::unlinkat(at, n.c_str(), 0) != 0 && errno != ENOENT) systemError(p);
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      systemError(p, e);
    }
    levels.push_back({d, n, p});
  };
  enter(parent, name, path);
  while (!levels.empty()) {
    Level& top = levels.back();
    errno = 0;
    dirent* e = ::readdir(top.dir);
    if (!e) {
      if (errno != 0) systemError(top.path);
      std::string n = std::move(top.name), p = std::move(top.path);
      ::closedir(top.dir);
      levels.pop_back();
      int at = levels.empty() ? parent : ::dirfd(levels.back().dir);
      if (::unlinkat(at, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) systemError(p);
      continue;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = top.path + "/" + n;
    int at = ::dirfd(top.dir);
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) {
      if (::unlinkat(at, n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) systemError(p);
    }
    enter(at, n, p);
  }
}

// fchown and the mode 0700, a call cut by a signal repeated; false with
// errno set when either fails.
bool setOwner(int fd, uid_t uid, gid_t gid) {
  while (::fchown(fd, uid, gid) != 0)
    if (errno != EINTR) return false;
  return ::fchmod(fd, 0700) == 0;
}

// Empty when the entry is what this system's useradd made for the account
// (what an earlier, unfinished Create leaves), else why it is not.
std::string notOurs(const std::string& user, const Entry& e, const std::string& home) {
  namespace fs = std::filesystem;
  if (e.comment == userComment && e.shell == loginShell &&
      fs::path(e.home).lexically_normal() == fs::path(home).lexically_normal())
    return "";
  return "user " + user + " exists and is not a customer account's: comment " + text::Quote(e.comment) +
         ", home " + text::Quote(e.home) + ", shell " + text::Quote(e.shell);
}

}  // namespace

Host RealHost() {
  Host h;
  h.run = proc::RunHost;
  h.lookup = [](const std::string& user) -> std::optional<Entry> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    while (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found) return std::nullopt;
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    return Entry{{found->pw_uid, found->pw_gid}, str(found->pw_gecos), str(found->pw_dir), str(found->pw_shell)};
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
  auto e = host.lookup(user);
  if (!e) throw std::runtime_error("user: unknown user " + user);
  return e->ids;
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
  const std::string home = HomePath(root, account);
  const std::string accounts = std::filesystem::path(home).parent_path().string();
  makeDirs(accounts, 0711);
  Fd dir(openAccounts(accounts));
  if (dir.fd < 0) systemError(accounts);
  removeTree(dir.fd, asideName(account), (std::filesystem::path(accounts) / asideName(account)).string());
  // Something other than a folder at the home's name is refused before a
  // user is made for it.
  struct stat st;
  if (::fstatat(dir.fd, account.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    systemError(home, ENOTDIR);
  const std::string user = UserName(account);
  if (auto e = host.lookup(user)) {
    if (std::string why = notOurs(user, *e, home); !why.empty()) throw std::runtime_error(why);
  } else {
    runLocked(host, "useradd",
              {"-m", "-d", home, "-K", "HOME_MODE=0700", "-s", loginShell, "-c", userComment, user});
  }
  Ids ids = Lookup(host, account);
  if (::mkdirat(dir.fd, account.c_str(), 0700) != 0 && errno != EEXIST) systemError(home);
  Fd h(::openat(dir.fd, account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (h.fd < 0) systemError(home, errno == ELOOP ? ENOTDIR : errno);
  while (::fchown(h.fd, ids.uid, ids.gid) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    throw std::runtime_error("chown " + home + ": " + std::strerror(e));
  }
  if (::fchmod(h.fd, 0700) != 0) systemError(home);
}

void Delete(const Host& host, const std::string& root, const std::string& account) {
  requireName(account);
  const std::string home = HomePath(root, account);
  const std::string accounts = std::filesystem::path(home).parent_path().string();
  const std::string aside = asideName(account), asidePath = (std::filesystem::path(accounts) / aside).string();
  const std::string user = UserName(account);
  auto entry = host.lookup(user);
  const std::string foreign = entry ? notOurs(user, *entry, home) : "";

  // The home is set aside, made this process's alone, and removed once the
  // user is gone: a run ended in between leaves the aside name, which the
  // next Create or Delete of the name clears and which nobody else may
  // enter meanwhile, never a home of the freed user id. A user that cannot
  // be removed gets its home back.
  Fd dir(openAccounts(accounts));
  if (dir.fd < 0 && errno != ENOENT) systemError(accounts);
  std::optional<Fd> held;
  if (dir.fd >= 0) {
    removeTree(dir.fd, aside, asidePath);
    if (::renameat(dir.fd, account.c_str(), dir.fd, aside.c_str()) != 0) {
      if (errno != ENOENT) systemError(home);
    } else {
      held.emplace(::openat(dir.fd, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (held->fd < 0) {
        // Not a folder (a link, a file): nothing of the account's to keep.
        if (errno != ENOTDIR && errno != ELOOP) systemError(asidePath);
        held.reset();
        removeTree(dir.fd, aside, asidePath);
      } else if (!setOwner(held->fd, ::geteuid(), ::getegid())) {
        int e = errno;
        ::renameat2(dir.fd, aside.c_str(), dir.fd, account.c_str(), RENAME_NOREPLACE);
        throw std::runtime_error("chown " + asidePath + ": " + std::strerror(e));
      }
    }
  }
  cut::Point("account.home_set_aside");
  if (entry && foreign.empty()) {
    try {
      runLocked(host, "userdel", {user});
    } catch (const std::exception&) {
      if (held && setOwner(held->fd, entry->ids.uid, entry->ids.gid))
        ::renameat2(dir.fd, aside.c_str(), dir.fd, account.c_str(), RENAME_NOREPLACE);
      throw;
    }
  }
  cut::Point("account.user_deleted");
  if (held) removeTree(dir.fd, aside, asidePath);
  if (!foreign.empty()) throw std::runtime_error(foreign);
}

}  // namespace sysuser
