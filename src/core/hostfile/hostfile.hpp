// Reading and replacing files: the host's own (the banner, /etc/hosts, the
// nginx sites) and the programs' (agent.json, the bastion's keys, the cron
// file, installed binaries). A replacement is written to a unique temporary
// file in the same directory, synced, renamed over the file and the
// directory synced, so a failed write or a crash never leaves half a file;
// the file keeps its mode and owner unless told otherwise. This is the one
// writer of whole files: nothing else renames a temporary file into place.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hostfile {

// The step of a replacement that failed, for callers that word their own
// errors.
enum class Step { other, create, write, owner, mode, sync, rename };

// A failed file operation; the text reads like "open /etc/motd: permission denied".
struct Error : std::runtime_error {
  int err;
  Step step = Step::other;
  std::string path;  // the temporary file of a replacement
  Error(const std::string& msg, int e) : std::runtime_error(msg), err(e) {}
};

// "<op> <path>: <reason>" with the system's reason in lower case.
Error errnoError(std::string_view op, std::string_view path, int e);

struct WriteOptions {
  mode_t mode = 0644;
  // The file's own permission bits when it exists, `mode` only for a new one.
  bool keepMode = true;
  // A link is followed and its target replaced; false replaces the link
  // itself with the new file.
  bool followLinks = true;
};

// The mark in the name of a replacement's temporary file,
// ".<name>.<mark>-XXXXXX", so that one a crash left behind says which
// program's it is: each program sets its own name at its start, before any
// other thread runs ("tmp" until then).
void SetTemporaryMark(std::string_view mark);
const std::string& TemporaryMark();

// Replaces (or creates) the file with `data`. Throws Error.
// A run ended between the temporary's write and its rename leaves the
// temporary, under its dotted name, beside the file: see RemoveLeftovers.
void Write(const std::string& path, std::string_view data, const WriteOptions& o = {});

// Removes the temporaries that replacements of `path` by this program (its
// mark) left when a run was ended between their write and their rename.
// Only a writer that holds the lock all writers of `path` take calls it:
// another run's temporary is in use until its rename. Best effort: one that
// cannot be removed stays for the next writer. `followLinks` as the
// writes of the file have it.
void RemoveLeftovers(const std::string& path, bool followLinks = true);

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
// guard's life. Without `wait` it is taken only when free: held() tells.
// The writers of one file or piece of live state of this host take turns
// under one, read what they write from and write it while they hold it: no
// database event can drop it, and a writer that dies lets it go.
class Lock {
 public:
  // What `path` names: a lock file, or a folder locked itself (no file of
  // the lock's beside the ones that another service reads there).
  enum class On { file, folder };
  explicit Lock(const std::string& path, bool wait = true, On on = On::file);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return fd_ >= 0; }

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

// What the program makes for other services gets its mode whatever the
// process's file-creation mask (a root shell's umask 077 would narrow it),
// without setting the mask, which is the caller's.
// Makes the folder with exactly `mode`; one that exists is left as it is.
// True when it was made. Throws Error.
bool MakeDir(const std::string& path, mode_t mode);
// Opens `path` with `flags` (O_WRONLY, O_APPEND, O_TRUNC, O_NOFOLLOW...),
// made with exactly `mode` when missing; an existing file keeps its own.
// The descriptor, or -1 with errno set.
int OpenOrCreate(const std::string& path, int flags, mode_t mode);

// The folder of a path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace hostfile
