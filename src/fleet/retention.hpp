// What the agents' reports leave behind: the certificates they found and
// the metric points, kept for their retention and within the customers'
// quotas.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fleet/servers.hpp"
#include "rollup/rollup.hpp"

namespace fleet {

// `fleet certificates`: within the scope, the nearest expiry first.
Listed listCertificates(store::Db& db, const Scope& scope, Time now);

// Whole days until `notAfter`, the fraction dropped toward zero.
int64_t daysLeft(Time notAfter, Time now);

// Trims one customer account's points to its quota; answers the points
// deleted and throws on failure (the accounts subsystem's purge).
using PurgeAccount = std::function<int64_t(store::Db&, const std::string& accountID)>;

struct Pruned {
  int64_t pruned = 0, forQuota = 0;
};

// `fleet prune`: the points older than their server's retention (its
// account's `retention_days`, 7 days without an account), then every
// account's purge. The first purge that fails ends it, as "purge_failed";
// the accounts after it are left to the next run.
Pruned pruneMetrics(store::Db& db, Time now, const PurgeAccount& purge, const rollup::Batch& batch = {});

}  // namespace fleet
