// The disk a customer account uses on the panel, its quota, and the trimming
// of an account that is over it. The use is an estimate from fixed sizes per
// row and the recordings' file sizes; the database's own table sizes are
// never read, and nothing is cached between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rollup/rollup.hpp"
#include "store/store.hpp"

namespace accounts {

inline constexpr int64_t metricRowBytes = 48;
inline constexpr int64_t alertRowBytes = 400;

struct Usage {
  int64_t metricsBytes = 0;     // 48 per measure row of the account's devices
  int64_t alertsBytes = 0;      // 400 per alert, open or resolved, of its devices
  int64_t recordingsBytes = 0;  // the recordings of its sessions
  int64_t total() const { return metricsBytes + alertsBytes + recordingsBytes; }
};

// Devices are the servers whose `account_id` is the account; servers merely
// assigned to it do not count. Sessions count by their own `account_id`, so
// a recording goes on counting after its device is deleted. A recording
// counts only for a well-formed session id and a regular file (a link is not
// followed). A failing query is thrown (store::DbError).
Usage measureAccount(store::Db& db, std::string_view accountID, const std::string& recordingsDir);

// The package's `disk_mb` in bytes; 0 (no quota) without a package or when
// it cannot be read.
int64_t accountQuotaBytes(store::Db& db, std::string_view accountID);

// A quota above 0 and a use strictly above it; false when the use cannot be
// measured.
bool overQuota(store::Db& db, std::string_view accountID, const std::string& recordingsDir);

// Deletes the oldest measure rows of an account over its quota (across all
// its devices) until the use lies under 90 % of the quota, as far as measure
// rows can bring it there; returns how many were deleted. The rows go a
// batch at a time (rollup::trimPoints). Failures are thrown, with the
// batches before them kept.
int64_t purgeAccount(store::Db& db, std::string_view accountID, const std::string& recordingsDir,
                     const rollup::Batch& batch = {});

}  // namespace accounts
