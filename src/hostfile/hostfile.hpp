// Reading and replacing the host's own files (the banner, /etc/hosts, the
// nginx sites). A replacement is written to a unique temporary file in the
// same directory, synced and renamed over the file, so a failed write never
// leaves half a file; the file keeps its mode and owner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hostfile {

// A failed file operation; the text reads like "open /etc/motd: permission denied".
struct Error : std::runtime_error {
  int err;
  Error(const std::string& msg, int e) : std::runtime_error(msg), err(e) {}
};

// "<op> <path>: <reason>" with the system's reason in lower case.
Error errnoError(std::string_view op, std::string_view path, int e);

// The whole file, through links.
std::string Read(const std::string& path);
// As Read; nullopt when the file does not exist.
std::optional<std::string> ReadIfExists(const std::string& path);

// Replaces the file's content. A path that is a link is followed, so the
// link stays and its target is replaced. An existing file keeps its
// permission bits and owner; a new one gets `modeIfNew`.
void Replace(const std::string& path, std::string_view data, mode_t modeIfNew = 0644);

// As Replace with the given permission bits whatever the file had.
void ReplaceWithMode(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock on `path` (created 0600 if missing), held for the
// guard's life.
class Lock {
 public:
  explicit Lock(const std::string& path);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// Root's authorized_keys has two writers (the managed block and the line
// editor of root access); both change it through this, under the one lock
// file beside it ("<path>.lock"), so neither can lose the other's lines. The
// folder is created with `dirMode` when missing and, with `forceDirMode`,
// set to it. `change` gets the current text (nullopt for a missing file) and
// gives the new, written with mode 0600; what it throws leaves the file as
// it was.
void UpdateAuthorizedKeys(const std::string& path, mode_t dirMode, bool forceDirMode,
                          const std::function<std::string(const std::optional<std::string>&)>& change);

// The folder of a path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace hostfile
