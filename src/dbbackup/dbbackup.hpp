// Compressed dumps of the panel's own database, kept in one folder: made,
// listed, read, deleted, verified, thinned by a daily, weekly and monthly
// rotation, and loaded back after a safety copy of the current content.
// The folder's files are the whole state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace dbbackup {

using Clock = std::chrono::system_clock;

// Failures that callers tell apart; `Other` for everything else.
// `Interrupted`: a deferred signal (a shutdown, a dropped session) came
// during a step that was then undone.
enum class Kind { Other, InvalidName, NotFound, TooLarge, InvalidArchive, Interrupted };

inline constexpr std::string_view ErrInvalidName = "invalid backup name";
inline constexpr std::string_view ErrNotFound = "no backup with that name";
inline constexpr std::string_view ErrTooLarge =
    "this backup is too large to download from the panel: copy it from the server";
inline constexpr std::string_view ErrInvalidArchive = "this file is not a valid backup";

// A failure with its kind; a wrapping keeps the kind of what it wraps.
struct Error : std::runtime_error {
  Kind kind;
  Error(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
};

// A thinning that stopped at a failed deletion: how many went before it.
struct ThinError : Error {
  int deleted;
  ThinError(const Error& e, int n) : Error(e), deleted(n) {}
};

struct Backup {
  std::string Name;
  int64_t Size = 0;
  Clock::time_point Created;  // the file's modification time
  bool PreRestore = false;    // a safety copy taken before a restore
};

struct Retention {
  int Daily = 0, Weekly = 0, Monthly = 0;
  // The names kept of `backups` (regular backups, newest first).
  std::set<std::string> Keep(const std::vector<Backup>& backups) const;
};
inline constexpr Retention DefaultRetention{7, 4, 12};

// The dump text goes to `write` as it comes; a load takes it from `read`
// (fills up to `len` bytes, returns how many, 0 at the end).
using Writer = std::function<void(std::string_view piece)>;
using Reader = std::function<std::size_t(char* buf, std::size_t len)>;
using DumpFunc = std::function<void(const config::Config& cfg, const Writer& w)>;
using RestoreFunc = std::function<void(const config::Config& cfg, const Reader& r)>;

// The database's own client programs, found on the search path, each with
// a deadline that ends its whole process group.
void HostDump(const config::Config& cfg, const Writer& w);
void HostRestore(const config::Config& cfg, const Reader& r);
// The dump program's path; "none of ... is installed" when there is none.
std::string DumpProgram();
inline constexpr std::chrono::hours clientDeadline{6};

inline constexpr int64_t readMax = 33554432;  // 32 MiB

// Whether `name` is a regular backup's or a safety copy's name.
bool IsBackupName(std::string_view name);
bool IsSafetyCopyName(std::string_view name);
// A file being written: ".unfinished-" + the name it will have (or
// "restore", the note of a restore) + "." + six letters or digits. Its
// writer holds an flock on it; it is never listed, read or restored, and
// the remote copy leaves it out. One that no writer holds was left by a run
// that was killed, and the next dump removes it.
bool IsUnfinishedName(std::string_view name);
inline constexpr std::string_view unfinishedPrefix = ".unfinished-";
// The note of a restore under way (what is loaded, and the safety copy of
// the database it replaces), there from before the load begins until it
// ended: a run killed meanwhile left a database half loaded.
inline constexpr std::string_view restoreNote = ".unfinished-restore";
// "tavrion-" + YYYYMMDD-HHMMSS of `t` in UTC + ".sql.gz".
std::string NameFor(Clock::time_point t, bool safetyCopy = false);

// What the package touches besides its folder: the dump and load, the
// connection settings (read afresh at every dump and load), the clock and
// the wait between the safety copy's attempts.
struct Host {
  DumpFunc dump = HostDump;
  // Run before the file is created: a dump that cannot start leaves nothing.
  std::function<void()> ready = [] { DumpProgram(); };
  RestoreFunc restore = HostRestore;
  std::function<config::Config()> settings = config::Load;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  // The deferred signal that came (0: none): a dump or a check under way
  // is undone and fails with Kind::Interrupted. The signal stays pending.
  std::function<int()> interrupted;
};

// A restore that a killed run left half done.
struct CutRestore {
  std::string name;    // the backup it was loading
  std::string safety;  // the safety copy of the database it replaced
};

class Folder {
 public:
  explicit Folder(std::string dir, Host host = {});
  const std::string& Dir() const { return dir_; }

  Backup Create(Clock::time_point now);
  std::vector<Backup> List() const;
  void Delete(std::string_view name);
  int Prune(int keep);
  int Retain(const Retention& r);
  std::string Read(std::string_view name) const;
  // The record returned, or carried by a `RestoreError`, is the safety copy's.
  Backup Restore(std::string_view name);
  // Throws `Error` when the file is no valid backup.
  void Verify(std::string_view name) const;
  // The restore a killed run left half done, if any.
  std::optional<CutRestore> PendingRestore() const;

 private:
  std::string path(std::string_view name) const;
  Backup write(const std::string& name);
  std::vector<Backup> rotation() const;
  void verify(const std::string& p) const;
  Backup safetyCopy();
  void pruneSafetyCopies(std::string_view spare);
  void load(const std::string& p, bool* begun);
  int deleteAll(const std::vector<std::string>& names);
  void sweepUnfinished() const;
  void noteRestore(const CutRestore& r);
  void checkInterrupted() const;

  std::string dir_;
  Host host_;
};

// A restore that failed once the safety copy existed.
struct RestoreError : Error {
  Backup safety;
  RestoreError(const Error& e, Backup b) : Error(e), safety(std::move(b)) {}
};

}  // namespace dbbackup
