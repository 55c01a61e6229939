// The plain public-key rule (one authorized-keys line of a known type, the
// key and an optional comment, without options), and root's managed key
// block: the rows of `ssh_keys` carried into root's authorized_keys.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/proc/proc.hpp"

namespace store {
class Db;
}

namespace sshkeys {

// A refused key line; the text is the message shown to the user.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* errSingleLine = "the key must be a single line";
inline constexpr const char* errNotPlain = "not a plain SSH public key (type, key, optional comment; no options)";

// The line trimmed of surrounding white space; throws KeyError.
std::string Normalize(std::string_view key);

inline constexpr std::string_view AuthorizedKeys = "/root/.ssh/authorized_keys";
inline constexpr std::string_view blockBegin = "# BEGIN tavrion ssh-keys (managed by the panel: edit the keys there)";
inline constexpr std::string_view blockEnd = "# END tavrion ssh-keys";

// The managed block's one writer at a time: `sshKey create` and `delete`
// hold this named lock from their change of `ssh_keys` to the rewritten
// block, waiting up to `writersLockSeconds`. The block is written from the
// committed rows, read under the file's own lock (the one of
// hostfile::UpdateAuthorizedKeys, which also keeps root access, the writer
// of the lines outside the block, apart): no database event drops that one,
// so a writer whose connection went after it read the rows never writes its
// older block over the next writer's.
inline constexpr const char* writersLock = "tavrion-sshkeys";
inline constexpr int writersLockSeconds = 30;

// Rebuilds the managed block of `path` from the rows of `ssh_keys` (by
// creation time, then name), keeping every line outside it. Every stored key
// must pass Normalize again, else nothing is written: a row with options or
// extra lines would be root access. Throws the failing step's error. The
// caller holds writersLock and has committed its change. `beforeWrite` runs
// under the file's lock after the rows are read, before the file is
// written: where a test picks its moment.
void Sync(store::Db& db, const std::string& path = std::string(AuthorizedKeys),
          const std::function<void()>& beforeWrite = nullptr);

// The text without its first managed block. The markers count only as whole
// lines, so a key's comment can never open or end a block.
std::string stripBlock(std::string_view text);

// The fingerprint `ssh-keygen -lf` gives for one key line, the program run
// through `run`. Throws std::runtime_error with the text to show.
std::string Fingerprint(const std::string& key, const proc::SpecRunner& run = proc::Run);

}  // namespace sshkeys
