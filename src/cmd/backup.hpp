// The `backup` commands over an explicit backup folder, for the tests; the
// commands themselves use the install root's folder and the host's clients.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/apperror/app_error.hpp"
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
// defaults).
std::optional<dbbackup::Retention> retentionFromDB(store::Db& db);

}  // namespace cmd
