#include "portal/servers.hpp"

#include "core/apperror/app_error.hpp"
#include "fleet/servers.hpp"

namespace portal {

ServerList accountServers(store::Db& db, std::string_view accountId, store::Time now) {
  ServerList out;
  try {
    auto rows = db.Query(
        "SELECT s.name, s.hostname, s.os, s.product, s.enrolled_at, s.last_seen_at, s.load1, s.cpu_count,"
        " s.mem_pct, s.disk_pct, s.uptime_s,"
        " COALESCE((SELECT GROUP_CONCAT(t.tag ORDER BY t.tag SEPARATOR ',') FROM server_tags t"
        " WHERE t.server_id = s.id), '')"
        " FROM servers s JOIN account_servers a ON a.server_id = s.id WHERE a.account_id = ? ORDER BY s.name",
        {accountId});
    for (const store::Row& r : rows) {
      auto [item, state] = fleet::scanServerRow(r, now);
      if (!out.items.empty()) out.text += '\n';
      out.text += r.Str(0) + "\t" + state;
      out.items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

}  // namespace portal
