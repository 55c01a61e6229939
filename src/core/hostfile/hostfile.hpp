// Files of other services: read whole, replaced in one step through a
// unique temporary file in the same folder (fsynced, then renamed), and an
// advisory lock that every writer of one file takes around its
// read-change-write.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hostfile {

// The whole file; nullopt when it does not exist. Other failures throw
// std::system_error naming the path.
std::optional<std::string> Read(const std::string& path);

// Replaces `path` with `content`: a new file "." + `tmpPrefix` + random
// suffix in the same folder (exclusive, mode 0600), written, fsynced, given
// `mode`, renamed onto `path`, and the folder fsynced. The temporary file is
// removed on every way out; a failure leaves `path` as it was.
void WriteAtomic(const std::string& path, std::string_view content, mode_t mode, std::string_view tmpPrefix);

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
// file beside it, so neither can lose the other's lines. `dirMode`: the
// folder is created with it when missing and, with `forceDirMode`, set to it.
// `change` gets the current text (nullopt for a missing file) and gives the
// new; what it throws leaves the file as it was.
void UpdateAuthorizedKeys(const std::string& path, mode_t dirMode, bool forceDirMode,
                          const std::function<std::string(const std::optional<std::string>&)>& change);

// The folder of a path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace hostfile
