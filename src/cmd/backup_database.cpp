#include <openssl/evp.h>

#include <ctime>
#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/backup.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "config/config.hpp"
#include "core/cut/cut.hpp"
#include "core/text/text.hpp"
#include "notify/fanout.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace cmd {

AppError backupResolveError(const std::exception& err) {
  auto* e = dynamic_cast<const dbbackup::Error*>(&err);
  switch (e ? e->kind : dbbackup::Kind::Other) {
    case dbbackup::Kind::InvalidName: return {"validation_error", "invalid_backup_name", err.what()};
    case dbbackup::Kind::NotFound: return {"not_found", "backup_not_found", err.what()};
    case dbbackup::Kind::InvalidArchive: return {"validation_error", "invalid_backup", err.what()};
    case dbbackup::Kind::TooLarge: return {"validation_error", "backup_too_large", err.what()};
    default: return {"system_error", "backup_failed", err.what()};
  }
}

std::optional<dbbackup::Retention> retentionFromDB(store::Db& db, bool lock) {
  dbbackup::Retention r = dbbackup::DefaultRetention;
  try {
    auto row = db.QueryRow(lock ? "SELECT daily, weekly, monthly FROM backup_settings WHERE id = 1 FOR UPDATE"
                                : "SELECT daily, weekly, monthly FROM backup_settings WHERE id = 1");
    if (row)
      r = {static_cast<int>(row->Int("daily")), static_cast<int>(row->Int("weekly")),
           static_cast<int>(row->Int("monthly"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

std::string backupLocalDate(dbbackup::Clock::time_point t) {
  std::time_t tt = dbbackup::Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

namespace {

std::string createdAt(dbbackup::Clock::time_point t) {
  std::time_t tt = dbbackup::Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Raised when the database can be reached; silent otherwise.
void notifyBackupFailed(const std::exception& err, dbbackup::Clock::time_point now) {
  try {
    auto db = store::Open();
    notify::FireAdmins(db, "backup_failed", "danger", json{{"error", text::clip(err.what(), 200)}}, "/backups",
                       std::chrono::hours(20), "backup:" + backupLocalDate(now));
  } catch (const std::exception&) {
  }
}

bool interrupted(const std::exception& e) {
  auto* known = dynamic_cast<const dbbackup::Error*>(&e);
  return known && known->kind == dbbackup::Kind::Interrupted;
}

// The deferred signal, taken so that the run ends with its own failure.
std::string takenSignal(cut::Shield& shield) {
  int sig = shield.Take();
  return sig ? cut::SignalName(sig) : "a signal";
}

// A failure under the shield takes the signal that may be pending too: the
// run ends with that failure, not killed as the shield comes down.
template <class Body>
void shielded(cut::Shield& shield, const Body& body) {
  try {
    body();
  } catch (...) {
    shield.Take();
    throw;
  }
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void backupDatabaseCreate(dbbackup::Folder& folder, std::optional<int> keep, dbbackup::Clock::time_point now) {
  if (keep && *keep < 1) throw ValidationError("invalid_keep", "--keep must be at least 1");
  // A shutdown's SIGTERM, a dropped session's SIGHUP or an interrupt waits
  // for the end of a step: the dump and its check are undone when one
  // comes, the rename and the thinning are finished first.
  cut::Shield shield;
  shielded(shield, [&] {
    dbbackup::Backup b;
    int pruned = 0;
    try {
      b = folder.Create(now);
    } catch (const std::exception& e) {
      notifyBackupFailed(e, now);
      if (interrupted(e)) throw Interrupted(takenSignal(shield), "no backup was made");
      throw backupResolveError(e);
    }
    try {
      if (keep) {
        pruned = folder.Prune(*keep);
      } else {
        std::optional<dbbackup::Retention> r = dbbackup::DefaultRetention;
        try {
          auto db = store::Open();
          r = retentionFromDB(db);
        } catch (const std::exception&) {
        }
        // A rotation stored but unreadable is no reason to thin by the
        // defaults: they may keep far fewer than the administrator chose.
        if (r) pruned = folder.Retain(*r);
        else writeErr("warning: the stored rotation could not be read: older backups were not thinned\n");
      }
    } catch (const std::exception& e) {
      notifyBackupFailed(e, now);
      throw backupResolveError(e);
    }
    cut::Point("backup.rotated");
    int sig = shield.Take();
    auditStandalone("backup.create", b.Name,
                    std::to_string(b.Size) + " bytes, " + std::to_string(pruned) + " old removed");
    if (sig) throw Interrupted(cut::SignalName(sig), b.Name + " was made and older backups thinned");
    PrintSuccess("backup", {json{{"name", b.Name}, {"size", b.Size}, {"created_at", createdAt(b.Created)},
                                 {"pruned", pruned}}},
                 b.Name + " (" + std::to_string(b.Size) + " bytes)");
  });
}

void backupDatabaseList(const dbbackup::Folder& folder) {
  std::vector<dbbackup::Backup> list;
  try {
    list = folder.List();
  } catch (const std::exception& e) {
    throw backupResolveError(e);
  }
  std::vector<json> items;
  std::string lines;
  for (const auto& b : list) {
    items.push_back(json{{"name", b.Name}, {"size", b.Size}, {"created_at", createdAt(b.Created)},
                         {"pre_restore", b.PreRestore}});
    if (!lines.empty()) lines += "\n";
    lines += b.Name + "\t" + std::to_string(b.Size);
  }
  PrintSuccess("backups", items, lines);
}

void backupDatabaseDelete(dbbackup::Folder& folder, const std::string& name) {
  try {
    folder.Delete(name);
  } catch (const std::exception& e) {
    throw backupResolveError(e);
  }
  auditStandalone("backup.delete", name, "");
  PrintSuccess("backup", {json{{"name", name}}}, "backup deleted");
}

void backupDatabaseExport(const dbbackup::Folder& folder, const std::string& name) {
  std::string bytes;
  try {
    bytes = folder.Read(name);
  } catch (const std::exception& e) {
    throw backupResolveError(e);
  }
  auditStandalone("backup.export", name, "downloaded: contains every private key and password hash");
  PrintSuccess("backup", {json{{"name", name}, {"size", bytes.size()}, {"content_base64", base64(bytes)}}}, name);
}

void backupDatabaseRestore(dbbackup::Folder& folder, const std::string& name, bool confirm) {
  if (!confirm)
    throw ValidationError("confirmation_required", "restoring replaces the whole database: pass --confirm");
  // The checks and the safety copy are undone when a signal comes; once the
  // load has begun, the signal waits until the database is whole and
  // migrated (see dbbackup::Folder::Restore for a run killed meanwhile).
  cut::Shield shield;
  shielded(shield, [&] {
    dbbackup::Backup safety;
    try {
      safety = folder.Restore(name);
    } catch (const std::exception& e) {
      if (interrupted(e)) throw Interrupted(takenSignal(shield), "nothing was restored");
      throw backupResolveError(e);
    }
    try {
      auto db = store::OpenForMigration();
      store::Migrate(db);
    } catch (const std::exception& e) {
      throw AppError("db_error", "migrate_failed", e.what());
    }
    cut::Point("restore.migrated");
    int sig = shield.Take();
    auditStandalone("backup.restore", name, "safety copy " + safety.Name);
    if (sig)
      throw Interrupted(cut::SignalName(sig),
                        "the database was restored from " + name + "; the previous one is kept as " + safety.Name);
    PrintSuccess("backup", {json{{"name", name}, {"pre_restore", safety.Name}}},
                 "database restored; the previous one is kept as " + safety.Name);
  });
}

namespace {

dbbackup::Folder hostFolder() { return dbbackup::Folder(config::BackupDir()); }

Action defineBackupDatabaseCreate(FlagSet& flags) {
  auto keep = std::make_shared<int>(14);
  Flag opt = flags.option("--keep", *keep, "how many backups to keep");
  return [=] {
    auto f = hostFolder();
    std::optional<int> k;
    if (opt.given()) k = *keep;
    backupDatabaseCreate(f, k, dbbackup::Clock::now());
  };
}

Action defineBackupDatabaseList(FlagSet&) {
  return [] { backupDatabaseList(hostFolder()); };
}

std::shared_ptr<std::string> backupDatabaseNameFlag(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "backup file name");
  return name;
}

Action defineBackupDatabaseDelete(FlagSet& flags) {
  auto name = backupDatabaseNameFlag(flags);
  return [=] {
    auto f = hostFolder();
    backupDatabaseDelete(f, *name);
  };
}

Action defineExport(FlagSet& flags) {
  auto name = backupDatabaseNameFlag(flags);
  return [=] { backupDatabaseExport(hostFolder(), *name); };
}

Action defineRestore(FlagSet& flags) {
  auto name = backupDatabaseNameFlag(flags);
  auto confirm = std::make_shared<bool>(false);
  flags.flag("--confirm", *confirm, "acknowledge that the current database is replaced");
  return [=] {
    auto f = hostFolder();
    backupDatabaseRestore(f, *name, *confirm);
  };
}

const Node createCommand{"create",
                         "Dump the database now, then apply the rotation (backup settings); --keep=N keeps instead "
                         "the newest N, whatever their age",
                         defineBackupDatabaseCreate};
const Node backupDatabaseListCommand{"list", "List the database backups, newest first", defineBackupDatabaseList};
const Node backupDatabaseDeleteCommand{"delete", "Delete one database backup", defineBackupDatabaseDelete};
const Node exportCommand{
    "export", "Return one backup's gzip bytes as base64 (so the panel can offer it as a download)", defineExport};
const Node restoreCommand{
    "restore",     "Replace the database with a backup (root shell only, needs --confirm; the current content is lost)",
    defineRestore, {},
    false,         noApp};
const Node* const backupDatabaseChildren[] = {&createCommand, &backupDatabaseListCommand, &backupDatabaseDeleteCommand, &exportCommand, &restoreCommand};

}  // namespace

extern const Node backupDatabaseGroup;
const Node backupDatabaseGroup{"database", "Dumps of the panel database (operators, tokens, firewall, audit log)",
                               nullptr, backupDatabaseChildren};

}  // namespace cmd
