// The panel's own scheduled tasks: the defaults, their seeding into
// `panel_cron`, and the cron file rewritten in full from the enabled rows.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace panelcron {

// One task: the row's columns. `State` is empty in the defaults and is not
// read by Render.
struct Job {
  std::string Name;
  std::string Schedule;
  std::string Command;
  std::string State;
};

// The executable every task runs.
inline constexpr std::string_view Binary = "/usr/local/bin/tavrion";
// The file Sync writes, and an older one it removes.
inline constexpr std::string_view CronDPath = "/etc/cron.d/tavrion-panel";
inline constexpr std::string_view LegacyCron = "/etc/cron.d/tavrion";

// Where Sync and Render put things; tests give a temporary tree.
struct Paths {
  std::string CronFile;
  std::string LegacyFile;
  std::string LogDir;  // the install root's logs folder
  // Run under the host's lock after the rows are read, before the file is
  // written: where a test picks its moment.
  std::function<void()> BeforeWrite;
};
// CronDPath, LegacyCron and the logs folder of the install root.
const Paths& DefaultPaths();

// The ten default tasks, in order.
const std::vector<Job>& Defaults();

// A failure of Seed, with the names it created before it.
struct SeedError : std::runtime_error {
  std::vector<std::string> Created;
  SeedError(const std::string& msg, std::vector<std::string> created)
      : std::runtime_error(msg), Created(std::move(created)) {}
};

// Five cron fields of digits and * / , - separated by single blanks, each
// one that Debian's cron reads: a schedule it refuses would make it ignore
// the whole file, every other task with it.
bool ValidSchedule(std::string_view schedule);
// A task name: it also names the task's log file.
bool ValidName(std::string_view name);
// The task's log file in the logs folder: "panel-cron-<name>.log". Cron's
// line appends the task's output to it; Sync only makes it root's before
// the task first runs, and removes it again, empty, once the task is gone.
std::string LogFile(std::string_view logDir, std::string_view name);
// Nothing when the text may be a task's command, else the reason shown to
// the operator. A command that passes holds nothing the shell or cron reads
// specially and names only what the administrators' space may run.
std::optional<std::string> ValidCommand(std::string_view command);

// Creates the default tasks that are missing and gives the names created,
// in the order of Defaults (empty when none, which callers show as null).
// With onlyNew, a default this host ever had is not created again.
std::vector<std::string> Seed(store::Db& db, bool onlyNew);

// The full text of the cron file for `jobs`, in the given order. Every job
// is checked again (name, schedule, command) before it becomes a root cron
// line: one that fails is left out and its reason added to `skipped`.
std::string Render(const std::vector<Job>& jobs, std::string_view logDir,
                   std::vector<std::string>* skipped = nullptr);

// The rows' one writer at a time: every command that changes `panel_cron`
// (create, update, delete, enable, disable, seed, and the seeding of `db
// migrate`) holds this named lock from its change to the rewritten file,
// waiting up to `writersLockSeconds`. The file itself is guarded by the
// host's lock that Sync takes, an flock on the cron file's folder: the
// named lock goes with its connection, and a writer whose connection
// dropped after it read the rows would otherwise write its older file over
// the next writer's.
inline constexpr const char* writersLock = "tavrion-panelcron";
inline constexpr int writersLockSeconds = 30;

// A failure of Sync once the new cron file is in place: cron already runs
// what the rows say, and only the older file's removal failed.
struct AfterWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Rewrites the cron file from the enabled rows and removes the older file;
// gives the warnings of the rows left out. Each enabled task's log file,
// when the logs folder is there, is made root-only, and the empty logs of
// tasks that no longer exist are removed; the folder itself is left as it
// is. The rows are read and the file written under the host's lock, so the
// file always holds the rows as a reading after every commit before it saw
// them. Failures are thrown with the underlying text: AfterWriteError once
// the new file is in place, any other error before (the file as it was).
// The caller holds writersLock and has committed its change.
std::vector<std::string> Sync(store::Db& db, const Paths& paths = DefaultPaths());

}  // namespace panelcron
