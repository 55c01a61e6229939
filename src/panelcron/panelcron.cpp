#include "panelcron/panelcron.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <re2/re2.h>

#include "broker/policy.hpp"
#include "config/config.hpp"
#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace panelcron {

namespace {

// Commands that earlier releases seeded and that Seed brings up to date.
struct Legacy {
  const char* name;
  const char* oldCommand;
  const char* newCommand;
};
constexpr Legacy legacy[] = {
    {"database-backup", "backup database create --keep=14", "backup database create"},
};

const RE2& namePattern() {
  static const RE2 re("^[a-z][a-z0-9-]{0,49}$");
  return re;
}
const RE2& fieldPattern() {
  static const RE2 re("^[0-9*/,-]+$");
  return re;
}
const RE2& wordPattern() {
  static const RE2 re("^[A-Za-z0-9_.=:/@,+-]+$");
  return re;
}
bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> splitBlank(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = s.find(' ', start);
    out.emplace_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

constexpr std::string_view logPrefix = "panel-cron-", logSuffix = ".log";

// The task's log file may hold what its command printed (a new password, a
// token): it is root's alone, whatever umask cron runs with. Opened without
// waiting: a FIFO in its place (the folder is shared) is only warned of.
void privateLog(const std::string& path, std::vector<std::string>& warnings) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 && errno != ENXIO) fail("creating", path, errno);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    warnings.push_back(path + " is not a regular file: the task's output goes wherever it leads");
    return;
  }
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) fail("setting the mode of", path, err);
}

// The empty logs that a rewrite made for tasks that are gone: the logs of
// tasks that exist (enabled or not) stay, and so does every log a task's
// runs wrote to, which is that task's output, not the system's.
void removeStrayLogs(const std::string& dir, const std::set<std::string>& tasks, std::vector<std::string>& warnings) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view file = e->d_name;
    if (file.size() <= logPrefix.size() + logSuffix.size() || file.substr(0, logPrefix.size()) != logPrefix ||
        file.substr(file.size() - logSuffix.size()) != logSuffix)
      continue;
    std::string name(file.substr(logPrefix.size(), file.size() - logPrefix.size() - logSuffix.size()));
    if (!ValidName(name) || tasks.count(name)) continue;
    std::string path = dir + "/" + std::string(file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      warnings.push_back("the empty log of the deleted task " + text::Quote(name) + " stays: " +
                         std::generic_category().message(errno));
  }
  ::closedir(d);
}

// A row written into the table by other means never becomes a root cron
// line: cron hands the line to the shell unquoted.
std::optional<std::string> rejected(const Job& j) {
  if (!ValidName(j.Name)) return "invalid name";
  if (!ValidSchedule(j.Schedule)) return "invalid schedule";
  return ValidCommand(j.Command);
}



// The cron file through the one writer, its failures in this package's words.
void writeCronFile(const std::string& target, const std::string& content) {
  try {
    hostfile::Write(target, content, {0644, false, false});
  } catch (const hostfile::Error& e) {
    switch (e.step) {
      case hostfile::Step::create: fail("creating a temporary file in", hostfile::DirOf(target), e.err);
      case hostfile::Step::sync: fail("syncing", e.path, e.err);
      case hostfile::Step::mode: fail("setting the mode of", e.path, e.err);
      case hostfile::Step::rename: fail("renaming onto", target, e.err);
      default: fail("writing", e.path, e.err);
    }
  }
}

}  // namespace

namespace {

// A number of digits, nullopt past `high` (so no length overflows it).
std::optional<int> number(std::string_view s, int high) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > high) return std::nullopt;
  }
  return v;
}

// One field as cron reads it: a list of items, each "*", a number or a
// range "a-b" (a above b included: cron takes it), the star and the range
// optionally with "/step". Cron refuses the whole file for one field out of
// its bounds, a step of 0, an empty item or a number with a step; a step is
// at most the field's count of values, beyond which it means nothing more.
bool validField(std::string_view f, int low, int high) {
  const int width = high - low + 1;
  while (true) {
    auto comma = f.find(',');
    std::string_view item = f.substr(0, comma);
    auto slash = item.find('/');
    std::string_view range = item.substr(0, slash);
    if (slash != std::string_view::npos) {
      auto step = number(item.substr(slash + 1), width);
      if (!step || *step == 0) return false;
    }
    if (range != "*") {
      auto dash = range.find('-');
      if (dash == std::string_view::npos && slash != std::string_view::npos) return false;
      auto a = number(range.substr(0, dash), high);
      if (!a || *a < low) return false;
      if (dash != std::string_view::npos) {
        auto b = number(range.substr(dash + 1), high);
        if (!b || *b < low) return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    f.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ValidSchedule(std::string_view schedule) {
  auto f = fields(schedule);
  if (f.size() != 5) return false;
  // minute, hour, day of the month, month, day of the week (0 and 7 Sunday)
  static constexpr int bounds[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
  std::string joined;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += f[i];
    if (!full(fieldPattern(), f[i]) || !validField(f[i], bounds[i][0], bounds[i][1])) return false;
  }
  return joined == schedule;
}

bool ValidName(std::string_view name) { return full(namePattern(), name); }

std::string LogFile(std::string_view logDir, std::string_view name) {
  return std::string(logDir) + "/" + std::string(logPrefix) + std::string(name) + std::string(logSuffix);
}

std::optional<std::string> ValidCommand(std::string_view command) {
  if (command.empty() || command.size() > 500 || text::TrimSpace(command) != command)
    return "the command must be a single line of plain words";
  std::vector<std::string> parts = splitBlank(command);
  for (const auto& p : parts)
    if (!full(wordPattern(), p))
      return "only letters, digits and _ . = : / @ , + - are allowed, separated by single spaces (no shell syntax)";
  try {
    broker::Authorize("admin", parts, "", "", "", "");
  } catch (const broker::Refusal& r) {
    return r.Msg;
  }
  if (parts[0] == "panelCron") return "a task cannot edit the scheduled tasks";
  return std::nullopt;
}

const Paths& DefaultPaths() {
  static const Paths p{std::string(CronDPath), std::string(LegacyCron), config::Root() + "/logs", nullptr};
  return p;
}

const std::vector<Job>& Defaults() {
  static const std::vector<Job> d = {
      {"database-backup", "15 3 * * *", "backup database create", ""},
      {"backup-remote-sync", "20 3 * * *", "backup remote sync", ""},
      {"audit-prune", "30 3 * * *", "audit prune --days=365", ""},
      {"update-check", "50 4 * * *", "update check", ""},
      {"alert-evaluate", "* * * * *", "alert evaluate", ""},
      {"fleet-report", "0 7 * * *", "fleet report", ""},
      {"bastion-prune", "10 4 * * *", "session prune --days=90", ""},
      {"action-schedule", "* * * * *", "fleet scheduleRun", ""},
      {"fleet-prune", "40 3 * * *", "fleet prune", ""},
      {"webhook-deliver", "* * * * *", "webhook deliverPending", ""},
  };
  return d;
}

std::vector<std::string> Seed(store::Db& db, bool onlyNew) {
  std::vector<std::string> created;
  try {
    for (const Legacy& l : legacy)
      db.Exec("UPDATE panel_cron SET command = ? WHERE name = ? AND command = ?", {l.newCommand, l.name, l.oldCommand});
    for (const Job& j : Defaults()) {
      if (onlyNew) {
        auto row = db.QueryRow("SELECT COUNT(*) AS n FROM panel_cron_seeded WHERE name = ?", {j.Name});
        if (row && row->Int("n") > 0) continue;
      }
      uint64_t added = db.Exec("INSERT IGNORE INTO panel_cron (id, name, schedule, command) VALUES (?, ?, ?, ?)",
                               {secret::NewUUID(), j.Name, j.Schedule, j.Command});
      db.Exec("INSERT IGNORE INTO panel_cron_seeded (name) VALUES (?)", {j.Name});
      if (added > 0) created.push_back(j.Name);
    }
  } catch (const std::exception& e) {
    throw SeedError(e.what(), std::move(created));
  }
  return created;
}

std::string Render(const std::vector<Job>& jobs, std::string_view logDir, std::vector<std::string>* skipped) {
  std::string out =
      "# Managed by tavrion (database table panel_cron): do not edit, use `tavrion panelCron` or the panel.\n"
      "# Rewritten in full on every change.\n";
  for (const Job& j : jobs) {
    if (auto why = rejected(j)) {
      if (skipped) skipped->push_back("task " + text::Quote(j.Name) + " left out of the cron file: " + *why);
      continue;
    }
    out += j.Schedule;
    out += " root ";
    out += Binary;
    out += ' ';
    out += j.Command;
    out += " >>";
    out += LogFile(logDir, j.Name);
    out += " 2>&1\n";
  }
  return out;
}

std::vector<std::string> Sync(store::Db& db, const Paths& paths) {
  // On the folder itself: it is there wherever the file can be written,
  // and cron reads every other file of it.
  hostfile::Lock lock(hostfile::DirOf(paths.CronFile), true, hostfile::Lock::On::folder);
  // Every task, for their logs; the enabled ones are the file's.
  std::vector<Job> jobs;
  std::set<std::string> tasks;
  for (const store::Row& r :
       db.Query("SELECT name, schedule, command, state FROM panel_cron ORDER BY created_at, name")) {
    tasks.insert(r.Str("name"));
    if (r.Str("state") == "enable") jobs.push_back({r.Str("name"), r.Str("schedule"), r.Str("command"), ""});
  }
  std::vector<std::string> skipped;
  std::string content = Render(jobs, paths.LogDir, &skipped);
  // The logs folder belongs to the install root, which is never made here,
  // and it is shared: the bastion appends its failed logins there and the
  // web applications their own logs, each as its own user, so its mode and
  // owner stay as the installer set them. Only every task's log is closed to
  // other users, before cron can first write it.
  struct stat st;
  bool logs = ::lstat(paths.LogDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (logs)
    for (const Job& j : jobs)
      if (!rejected(j)) privateLog(LogFile(paths.LogDir, j.Name), skipped);
  if (paths.BeforeWrite) paths.BeforeWrite();
  // A temporary that a run ended before its rename left: cron skips its
  // dotted name, but it is ours and would stay.
  hostfile::RemoveLeftovers(paths.CronFile, false);
  writeCronFile(paths.CronFile, content);
  cut::Point("panelcron.file_written");
  if (logs) removeStrayLogs(paths.LogDir, tasks, skipped);
  if (::unlink(paths.LegacyFile.c_str()) != 0 && errno != ENOENT)
    throw AfterWriteError("the new cron file is in place, but removing " + paths.LegacyFile +
                          " failed: " + std::generic_category().message(errno));
  return skipped;
}

}  // namespace panelcron
