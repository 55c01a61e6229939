#include "panelcron/panelcron.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "config/config.hpp"
#include "core/secret/secret.hpp"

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

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// Removes the temporary file on every way out unless it was renamed.
class TempFile {
 public:
  explicit TempFile(const std::string& dir) : path_(dir + "/.tavrion-panel-XXXXXX") {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("creating a temporary file in", dir, errno);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("writing", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0) fail("syncing", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("closing", path_, errno);
  }
  void RenameOnto(const std::string& target, mode_t mode) {
    if (::chmod(path_.c_str(), mode) != 0) fail("setting the mode of", path_, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("renaming onto", target, errno);
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

const Paths& DefaultPaths() {
  static const Paths p{std::string(CronDPath), std::string(LegacyCron), config::Root() + "/logs"};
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
        auto row = db.QueryRow("SELECT COUNT(*) FROM panel_cron_seeded WHERE name = ?", {j.Name});
        if (row && row->Int(0) > 0) continue;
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

std::string Render(const std::vector<Job>& jobs, std::string_view logDir) {
  std::string out =
      "# Managed by tavrion (database table panel_cron): do not edit, use `tavrion panelCron` or the panel.\n"
      "# Rewritten in full on every change.\n";
  for (const Job& j : jobs) {
    out += j.Schedule;
    out += " root ";
    out += Binary;
    out += ' ';
    out += j.Command;
    out += " >>";
    out += logDir;
    out += "/panel-cron-";
    out += j.Name;
    out += ".log 2>&1\n";
  }
  return out;
}

void Sync(store::Db& db, const Paths& paths) {
  std::vector<Job> jobs;
  for (const store::Row& r : db.Query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' "
                                      "ORDER BY created_at, name"))
    jobs.push_back({r.Str(0), r.Str(1), r.Str(2), ""});
  {
    TempFile tmp(dirOf(paths.CronFile));
    tmp.Write(Render(jobs, paths.LogDir));
    tmp.RenameOnto(paths.CronFile, 0644);
  }
  if (::unlink(paths.LegacyFile.c_str()) != 0 && errno != ENOENT) fail("removing", paths.LegacyFile, errno);
}

}  // namespace panelcron
