#include "fleet/retention.hpp"

#include <string>
#include <vector>

#include "core/apperror/app_error.hpp"

namespace fleet {

int64_t daysLeft(Time notAfter, Time now) {
  double hours = std::chrono::duration<double, std::ratio<3600>>(notAfter - now).count();
  return static_cast<int64_t>(hours / 24);
}

Listed listCertificates(store::Db& db, const Scope& scope, Time now) {
  Listed out;
  try {
    for (const store::Row& r :
         db.Query("SELECT s.name, c.port, c.not_after, c.subject, c.issuer, c.self_signed "
                  "FROM server_certs c JOIN servers s ON s.id = c.server_id WHERE " +
                      scope.cond + " ORDER BY c.not_after, s.name, c.port",
                  scope.args)) {
      Time notAfter = r.OptTime("not_after").value_or(Time{});
      int64_t days = daysLeft(notAfter, now);
      out.items.push_back(json{{"server", r.Str("name")},
                               {"port", r.Int("port")},
                               {"not_after", wallClockText(notAfter)},
                               {"days_left", days},
                               {"subject", r.Str("subject")},
                               {"issuer", r.Str("issuer")},
                               {"self_signed", r.Bool("self_signed")}});
      if (!out.text.empty()) out.text += '\n';
      out.text += r.Str("name") + ":" + r.Str("port") + "\t" + std::to_string(days) + " days\t" + r.Str("subject");
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

Pruned pruneMetrics(store::Db& db, Time now, const PurgeAccount& purge, const rollup::Batch& batch) {
  Pruned out;
  try {
    // The servers with expired points, from the snapshot of one plain read
    // that locks nothing; their points go a batch at a time, each batch
    // with its hours of the roll-up, so the agents' reports wait for one
    // batch at most, never for the whole fleet. Reports add points of now,
    // never before the cut, so the list holds every server to trim.
    std::vector<rollup::Prefix> expired;
    for (const store::Row& r : db.Query("SELECT s.id, COALESCE(a.retention_days, 7) AS days "
                                        "FROM servers s LEFT JOIN accounts a ON a.id = s.account_id "
                                        "WHERE EXISTS (SELECT 1 FROM server_metrics m WHERE m.server_id = s.id "
                                        "AND m.at < ? - INTERVAL COALESCE(a.retention_days, 7) DAY) ORDER BY s.id",
                                        {now}))
      expired.push_back({r.Str("id"), now - std::chrono::days(r.Int("days"))});
    out.pruned = rollup::trimPoints(db, expired, batch);
  } catch (const std::exception& e) {
    throw AppError("db_error", "delete_failed", e.what());
  }
  std::vector<std::string> accounts;
  try {
    for (const store::Row& r : db.Query("SELECT id FROM accounts ORDER BY id"))
      if (!r.IsNull("id")) accounts.push_back(r.Str("id"));
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  // The first failure ends the run: the accounts after it wait for the
  // next night's.
  for (const std::string& id : accounts) {
    try {
      out.forQuota += purge(db, id);
    } catch (const std::exception& e) {
      throw AppError("db_error", "purge_failed", e.what());
    }
  }
  return out;
}

}  // namespace fleet
