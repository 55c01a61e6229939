// What every child this program starts shares: its argument and environment
// lists in the C form, and the attributes that give it the default signal
// mask and dispositions whatever the caller set.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace proc {

// Pointers into `v`, ending with a null pointer; valid while `v` lives.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// Spawn attributes: the default signal mask and dispositions, and the
// `flags` given (POSIX_SPAWN_SETSID, or a process group of its own with
// `ownGroup`).
class SpawnAttr {
 public:
  explicit SpawnAttr(short flags, bool ownGroup = false);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace proc
