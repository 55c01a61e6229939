// The hourly roll-up of the metric points (`server_metrics_hourly`): for each
// server and hour, the sum and the number of its disk-use points. It holds
// exactly what the points hold: every insert of a point and every deletion
// of points goes through here in the same transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace rollup {

using store::Time;

// Counts the stored point (server, at) into its hour. Call it only when the
// insert added the point, never for a point that was already there.
void addPoint(store::Db& db, std::string_view serverID, Time at);

// After the oldest points of these servers were deleted (a prefix of each
// one's points): drops the hours before each one's first remaining point,
// or all its hours when none remains, and recounts the hour that point lies
// in. A few statements a server, each on a range of a primary key.
void trimStart(store::Db& db, const std::vector<std::string>& serverIDs);

}  // namespace rollup
