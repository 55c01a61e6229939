#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/backup.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "core/cut/cut.hpp"
#include "core/text/text.hpp"
#include "notify/fanout.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

json remoteItem(const backupremote::Config& c, const std::string& publicKey) {
  return json{{"host", c.Host}, {"port", c.Port}, {"user", c.User}, {"path", c.Path}, {"public_key", publicKey}};
}

std::optional<backupremote::Config> loadRemote(const backupremote::Remote& r) {
  try {
    return r.Load();
  } catch (const std::exception& e) {
    throw AppError("system_error", "config_read_failed", e.what());
  }
}

// Raised when the database can be reached; the copy itself never needs it.
void notifyRemoteFailed(const std::exception& err, dbbackup::Clock::time_point now) {
  try {
    auto db = store::Open();
    notify::FireAdmins(db, "backup_failed", "danger",
                       json{{"error", "remote copy: " + text::clip(err.what(), 200)}}, "/backups",
                       std::chrono::hours(20), "backup-remote:" + backupLocalDate(now));
  } catch (const std::exception&) {
  }
}

}  // namespace

void backupRemoteConfigure(const backupremote::Remote& r, const backupremote::Config& c) {
  try {
    c.Validate();
  } catch (const std::exception& e) {
    throw ValidationError("invalid_remote", e.what());
  }
  std::string key;
  try {
    key = r.EnsureKey();
  } catch (const std::exception& e) {
    throw AppError("system_error", "key_failed", e.what());
  }
  try {
    r.Save(c);
  } catch (const std::exception& e) {
    throw AppError("system_error", "config_write_failed", e.what());
  }
  auditStandalone("backup.remoteConfigure", c.Host, c.User + "@" + c.Host + ":" + c.Path);
  PrintSuccess("backup_remote", {remoteItem(c, key)},
               "destination saved — add this public key to its authorized_keys:\n" + key);
}

void backupRemoteShow(const backupremote::Remote& r) {
  auto c = loadRemote(r);
  if (!c) {
    PrintSuccess("backup_remote", {}, "no remote destination configured");
    return;
  }
  std::optional<std::string> key;
  try {
    key = r.PublicKey();
  } catch (const std::exception& e) {
    throw AppError("system_error", "config_read_failed", e.what());
  }
  PrintSuccess("backup_remote", {remoteItem(*c, key.value_or(""))}, c->User + "@" + c->Host + ":" + c->Path);
}

void backupRemoteSync(const backupremote::Remote& r, dbbackup::Clock::time_point now) {
  auto c = loadRemote(r);
  if (!c) {
    PrintSuccess("backup_remote", {json{{"synced", false}}}, "no remote destination configured");
    return;
  }
  // A shutdown's SIGTERM or a dropped session's SIGHUP stops the copy
  // (rsync and its ssh with it) and the run ends with that failure; the
  // next run copies whatever this one did not.
  cut::Shield shield;
  try {
    r.Sync(*c);
  } catch (const std::exception& e) {
    int sig = shield.Take();
    // The run that is going reports its own outcome.
    auto* known = dynamic_cast<const backupremote::Error*>(&e);
    if (known && known->kind == backupremote::Kind::Busy) throw AppError("unavailable", "busy", e.what());
    notifyRemoteFailed(e, now);
    if (known && known->kind == backupremote::Kind::Interrupted)
      throw Interrupted(sig ? cut::SignalName(sig) : "a signal", "the copy was stopped");
    throw AppError("system_error", "remote_sync_failed", e.what());
  }
  cut::Point("sync.copied");
  int sig = shield.Take();
  auditStandalone("backup.remoteSync", c->Host, "");
  if (sig) throw Interrupted(cut::SignalName(sig), "the backups were copied to " + c->Host);
  PrintSuccess("backup_remote", {json{{"synced", true}}}, "backups copied to " + c->Host);
}

void backupRemoteDelete(const backupremote::Remote& r) {
  try {
    r.Delete();
  } catch (const std::exception& e) {
    throw AppError("system_error", "config_delete_failed", e.what());
  }
  auditStandalone("backup.remoteDelete", "", "");
  PrintSuccess("backup_remote", {}, "destination removed");
}

namespace {

backupremote::Remote hostRemote() { return backupremote::Remote(backupremote::HostPaths()); }

Action defineBackupRemoteConfigure(FlagSet& flags) {
  auto c = std::make_shared<backupremote::Config>();
  flags.option("--host", c->Host, "the other machine");
  flags.option("--port", c->Port, "its SSH port");
  flags.option("--user", c->User, "the account to log in as there");
  flags.option("--path", c->Path, "the absolute folder to copy into");
  return [=] { backupRemoteConfigure(hostRemote(), *c); };
}
Action defineShow(FlagSet&) {
  return [] { backupRemoteShow(hostRemote()); };
}
Action defineBackupRemoteSync(FlagSet&) {
  return [] { backupRemoteSync(hostRemote(), dbbackup::Clock::now()); };
}
Action defineBackupRemoteDelete(FlagSet&) {
  return [] { backupRemoteDelete(hostRemote()); };
}

const Node configureCommand{
    "configure", "Set the destination; prints the public key to install in that machine's authorized_keys",
    defineBackupRemoteConfigure};
const Node showCommand{"show", "Show the destination and the public key to install there", defineShow};
const Node syncCommand{"sync",
                       "Mirror the backups to the destination now (does nothing when none is configured); a failure "
                       "notifies the administrators",
                       defineBackupRemoteSync};
const Node backupRemoteDeleteCommand{"delete", "Forget the destination (the copies already there are left alone)",
                         defineBackupRemoteDelete};
const Node* const backupRemoteChildren[] = {&configureCommand, &showCommand, &syncCommand, &backupRemoteDeleteCommand};

}  // namespace

extern const Node backupRemoteGroup;
const Node backupRemoteGroup{"remote", "Copy the database backups to another machine (rsync over SSH)", nullptr,
                             backupRemoteChildren};

}  // namespace cmd
