#include "core/hostfile/hostfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/cut/cut.hpp"

namespace hostfile {

Error errnoError(std::string_view op, std::string_view path, int e) {
  std::string reason = std::strerror(e);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + reason, e);
}

namespace {

std::string& mark() {
  static std::string m = "tmp";
  return m;
}

}  // namespace

void SetTemporaryMark(std::string_view m) { mark() = m; }
const std::string& TemporaryMark() { return mark(); }

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> readImpl(const std::string& path, bool missingOk) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    if (missingOk && errno == ENOENT) return std::nullopt;
    throw errnoError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The file a path names once its links are followed; the path itself when
// it does not exist yet.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// `shown` is the file the text names; the error's path is always the
// temporary one, which callers that word their own errors may name.
Error stepError(Step step, std::string_view op, const std::string& shown, const std::string& tmp, int e) {
  Error err = errnoError(op, shown, e);
  err.step = step;
  err.path = tmp;
  return err;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw stepError(Step::write, "write", path, path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replaceImpl(const std::string& given, std::string_view data, const WriteOptions& o) {
  std::string path = o.followLinks ? resolved(given) : given;
  struct stat st {};
  bool exists = (o.followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISREG(st.st_mode);
  mode_t mode = (exists && o.keepMode) ? (st.st_mode & 07777) : o.mode;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + "." + mark() + "-XXXXXX";
  Fd f;
  f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) throw stepError(Step::create, "open", tmp, tmp, errno);
  try {
    writeAll(f.fd, data, tmp);
    if (exists && ::fchown(f.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
      throw stepError(Step::owner, "chown", tmp, tmp, errno);
    // After the owner: changing it may clear set-id bits.
    if (::fchmod(f.fd, mode) != 0) throw stepError(Step::mode, "chmod", tmp, tmp, errno);
    if (::fsync(f.fd) != 0) throw stepError(Step::sync, "sync", tmp, tmp, errno);
    cut::Point("hostfile.temporary_synced");
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // A file that is itself a mount point (a container's /etc/hosts)
      // cannot be renamed over: it is rewritten where it is.
      if (errno != EBUSY) throw stepError(Step::rename, "rename", path, tmp, errno);
      ::unlink(tmp.c_str());
      Fd in;
      in.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (in.fd < 0) throw stepError(Step::create, "open", path, path, errno);
      writeAll(in.fd, data, path);
      if (::fsync(in.fd) != 0) throw stepError(Step::sync, "sync", path, path, errno);
      return;
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
}

// The folder and the name a replacement of `path` writes its temporary
// beside and after.
std::pair<std::string, std::string> placeOf(const std::string& given, bool followLinks) {
  std::string path = followLinks ? resolved(given) : given;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return {dir, slash == std::string::npos ? path : path.substr(slash + 1)};
}

}  // namespace

void RemoveLeftovers(const std::string& path, bool followLinks) {
  auto [dir, base] = placeOf(path, followLinks);
  // mkostemp's six letters and digits follow the prefix.
  std::string prefix = "." + base + "." + mark() + "-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    bool word = true;
    for (char c : name.substr(prefix.size())) word = word && std::isalnum(static_cast<unsigned char>(c));
    if (!word) continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
  ::closedir(d);
}

std::string Read(const std::string& path) { return *readImpl(path, false); }
std::optional<std::string> ReadIfExists(const std::string& path) { return readImpl(path, true); }

void Write(const std::string& path, std::string_view data, const WriteOptions& o) { replaceImpl(path, data, o); }

void Replace(const std::string& path, std::string_view data, mode_t modeIfNew) {
  replaceImpl(path, data, {modeIfNew, true, true});
}
void ReplaceWithMode(const std::string& path, std::string_view data, mode_t mode) {
  replaceImpl(path, data, {mode, false, true});
}

}  // namespace hostfile
