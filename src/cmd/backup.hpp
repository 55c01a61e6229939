// The `backup` commands over an explicit backup folder, for the tests; the
// commands themselves use the install root's folder and the host's clients.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/apperror/app_error.hpp"
#include "backupremote/backupremote.hpp"
#include "dbbackup/dbbackup.hpp"
#include "store/store.hpp"

namespace cmd {

// The error of a `backup database` command for a package failure.
AppError backupResolveError(const std::exception& err);

void backupDatabaseCreate(dbbackup::Folder& folder, std::optional<int> keep, dbbackup::Clock::time_point now);
void backupDatabaseList(const dbbackup::Folder& folder);
void backupDatabaseDelete(dbbackup::Folder& folder, const std::string& name);
void backupDatabaseExport(const dbbackup::Folder& folder, const std::string& name);
void backupDatabaseRestore(dbbackup::Folder& folder, const std::string& name, bool confirm);
void backupSettingsGet();
void backupSettingsSet(std::optional<int> daily, std::optional<int> weekly, std::optional<int> monthly);

// The stored rotation; nullopt when it cannot be read (no row reads as the
// defaults). With `lock`, the row stays locked to the end of the caller's
// transaction.
std::optional<dbbackup::Retention> retentionFromDB(store::Db& db, bool lock = false);

// The local date (YYYY-MM-DD) that keys a failure's notification, so one
// is raised per day.
std::string backupLocalDate(dbbackup::Clock::time_point t);

void backupRemoteConfigure(const backupremote::Remote& r, const backupremote::Config& c);
void backupRemoteShow(const backupremote::Remote& r);
void backupRemoteSync(const backupremote::Remote& r, dbbackup::Clock::time_point now);
void backupRemoteDelete(const backupremote::Remote& r);

}  // namespace cmd
