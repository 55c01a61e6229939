#include "portal/servers.hpp"

#include <vector>

#include "core/apperror/app_error.hpp"
#include "fleet/servers.hpp"

namespace portal {

ServerList accountServers(store::Db& db, std::string_view accountId, store::Time now) {
  ServerList out;
  try {
    // One statement: a server comes once per tag (once with none). Its rows
    // are next to each other, as names are unique under the column's
    // collation, and come with its tags in order. A grouped subquery per row
    // would cost far more on the server.
    auto rows = db.Query(
        "SELECT s.name, s.hostname, s.os, s.product, s.enrolled_at, s.last_seen_at, s.load1, s.cpu_count,"
        " s.mem_pct, s.disk_pct, s.uptime_s, s.id, t.tag"
        " FROM account_servers a JOIN servers s ON s.id = a.server_id"
        " LEFT JOIN server_tags t ON t.server_id = a.server_id"
        " WHERE a.account_id = ? ORDER BY s.name, t.tag",
        {accountId});
    text::ListWriter items;
    if (rows.empty()) {
      out.items = std::move(items).Finish();
      return out;
    }
    const fleet::ServerColumns columns(rows[0]);
    const std::size_t name = columns.name, id = rows[0].Index("id"), tag = rows[0].Index("tag");
    items.Reserve(rows.size(), 400);
    out.text.reserve(rows.size() * 32);
    std::vector<std::string_view> tags;
    for (std::size_t i = 0; i < rows.size();) {
      const store::Row& r = rows[i];
      tags.clear();
      std::size_t next = i;
      for (; next < rows.size() && rows[next].OptStr(id) == r.OptStr(id); ++next)
        if (const auto& t = rows[next].OptStr(tag)) tags.push_back(*t);
      std::string state = fleet::appendServerItem(items, r, columns, tags, now);
      if (items.size() > 1) out.text += '\n';
      out.text += r.Str(name);
      out.text += '\t';
      out.text += state;
      i = next;
    }
    out.count = items.size();
    out.items = std::move(items).Finish();
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

}  // namespace portal
