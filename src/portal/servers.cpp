#include "portal/servers.hpp"

#include <unordered_map>

#include "core/apperror/app_error.hpp"
#include "fleet/servers.hpp"

namespace portal {

ServerList accountServers(store::Db& db, std::string_view accountId, store::Time now) {
  ServerList out;
  try {
    // The tags come in a query of their own: one per server inside the list
    // would run a grouped subquery for every row, and a join would repeat
    // each server's row once per tag.
    auto rows = db.Query(
        "SELECT s.name, s.hostname, s.os, s.product, s.enrolled_at, s.last_seen_at, s.load1, s.cpu_count,"
        " s.mem_pct, s.disk_pct, s.uptime_s, s.id"
        " FROM servers s JOIN account_servers a ON a.server_id = s.id WHERE a.account_id = ? ORDER BY s.name",
        {accountId});
    if (rows.empty()) return out;
    auto tagRows = db.Query(
        "SELECT t.server_id, t.tag FROM account_servers a JOIN server_tags t ON t.server_id = a.server_id"
        " WHERE a.account_id = ? ORDER BY t.server_id, t.tag",
        {accountId});
    std::unordered_map<std::string, text::json> tags;
    for (const store::Row& t : tagRows) {
      auto [it, fresh] = tags.try_emplace(t.Str(0), text::json::array());
      it->second.push_back(t.Str(1));
    }
    out.items.reserve(rows.size());
    for (const store::Row& r : rows) {
      auto found = tags.find(r.Str(11));
      auto [item, state] =
          fleet::serverItem(r, found == tags.end() ? text::json::array() : std::move(found->second), now);
      if (!out.items.empty()) out.text += '\n';
      out.text += r.Str(0);
      out.text += '\t';
      out.text += state;
      out.items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

}  // namespace portal
