#include "accounts/quota.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/patterns/patterns.hpp"
#include "rollup/rollup.hpp"

namespace accounts {

Usage measureAccount(store::Db& db, std::string_view accountID, const std::string& recordingsDir) {
  Usage u;
  int64_t metrics = db.QueryRow(
                          "SELECT COUNT(*) FROM server_metrics m JOIN servers s ON s.id = m.server_id "
                          "WHERE s.account_id = ?",
                          {accountID})
                        ->Int(0);
  int64_t alerts =
      db.QueryRow("SELECT COUNT(*) FROM alerts a JOIN servers s ON s.id = a.server_id WHERE s.account_id = ?",
                  {accountID})
          ->Int(0);
  auto ids = db.Query("SELECT id FROM bastion_sessions WHERE account_id = ?", {accountID});
  u.metricsBytes = metrics * metricRowBytes;
  u.alertsBytes = alerts * alertRowBytes;
  for (const auto& row : ids) {
    std::string id = row.Str(0);
    // The id names a file: only the session-id form is ever looked at.
    if (!patterns::Matches(patterns::sessionIDRe(), id)) continue;
    struct stat st;
    std::string path = recordingsDir + "/" + id + ".cast";
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) u.recordingsBytes += st.st_size;
  }
  return u;
}

int64_t accountQuotaBytes(store::Db& db, std::string_view accountID) {
  try {
    auto row = db.QueryRow(
        "SELECT p.disk_mb FROM accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = ?", {accountID});
    if (!row) return 0;
    return std::max<int64_t>(row->Int(0), 0) * 1048576;
  } catch (const std::exception&) {
    return 0;
  }
}

bool overQuota(store::Db& db, std::string_view accountID, const std::string& recordingsDir) {
  int64_t quota = accountQuotaBytes(db, accountID);
  if (quota <= 0) return false;
  try {
    return measureAccount(db, accountID, recordingsDir).total() > quota;
  } catch (const std::exception&) {
    return false;
  }
}

int64_t purgeAccount(store::Db& db, std::string_view accountID, const std::string& recordingsDir,
                     const rollup::Batch& batch) {
  int64_t quota = accountQuotaBytes(db, accountID);
  if (quota <= 0) return 0;
  Usage u = measureAccount(db, accountID, recordingsDir);
  int64_t used = u.total();
  if (used <= quota) return 0;
  int64_t rows = (used - quota * 90 / 100) / metricRowBytes + 1;
  rows = std::min(rows, u.metricsBytes / metricRowBytes);
  if (rows <= 0) return 0;
  // The oldest first across the devices together, ties by device: the
  // last point to go is found in the snapshot of one plain read, and each
  // device loses what lies before it, a batch at a time with its roll-up,
  // so that the devices' reports wait for one batch at most. Reports add
  // points of now, after the last to go. The devices are named to the
  // read: joined with their servers, the points were read in time order
  // across the whole table.
  std::vector<std::string> devices;
  for (const store::Row& r : db.Query("SELECT id FROM servers WHERE account_id = ? ORDER BY id", {accountID}))
    devices.push_back(r.Str(0));
  if (devices.empty()) return 0;
  store::Params args(devices.begin(), devices.end());
  args.emplace_back(rows - 1);
  auto last = db.QueryRow("SELECT at, server_id FROM server_metrics WHERE server_id IN (" +
                              store::Repeated("?", devices.size()) + ") ORDER BY at, server_id LIMIT 1 OFFSET ?",
                          args);
  if (!last) return 0;
  const store::Time at = last->OptTime(0).value();
  const std::string lastDevice = last->Str(1);
  // The devices in the order the database gave the tie: up to the last
  // one's device they lose its second too (points are whole seconds).
  std::vector<rollup::Prefix> oldest;
  bool through = true;
  for (const std::string& id : devices) {
    oldest.push_back({id, through ? at + std::chrono::seconds(1) : at});
    if (id == lastDevice) through = false;
  }
  return rollup::trimPoints(db, oldest, batch);
}

}  // namespace accounts
