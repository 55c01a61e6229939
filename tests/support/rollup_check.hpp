// The hourly roll-up of the metric points against the points themselves.
#pragma once

#include <string>

#include "store/store.hpp"

namespace testing_support {

// Every hour of `server_disk_days` that differs from a recount of
// `server_metrics` (missing, extra, another sum or count), one line each;
// empty when they agree.
std::string RollupDiff(store::Db& db);

// Recounts the roll-up from the points, as the schema does when it adds the
// roll-up: for tests that write points in bulk, past the report handler.
void RecountRollup();

}  // namespace testing_support
