#include "search/search.hpp"

#include <functional>

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace search {

namespace {

constexpr int perKind = 10;

// Names are stored with a binary collation (unique by their bytes, as they
// are looked up); the search still finds them whatever the capitals, as it
// finds every other value.
const std::string anyCase = "COLLATE utf8mb4_general_ci";

json timeText(const std::optional<store::Time>& t) { return t ? json(text::RFC3339(*t)) : json(nullptr); }

// The same pattern in each place the query names.
store::Params repeat(store::Params args, const std::string& pattern, int times) {
  for (int i = 0; i < times; ++i) args.emplace_back(pattern);
  return args;
}

std::vector<json> query(store::Db& db, const std::string& sql, const store::Params& args,
                        const std::function<json(const store::Row&)>& item) {
  std::vector<json> out;
  try {
    for (const store::Row& r : db.Query(sql, args)) out.push_back(item(r));
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

}  // namespace

std::string likeEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string checkQuery(std::string_view q) {
  std::string t(text::TrimSpace(q));
  if (!patterns::Matches(patterns::searchTextRe(), t))
    throw ValidationError("invalid_query", "search for 2 to 50 letters, digits or . _ : @ -");
  return t;
}

Found run(store::Db& db, const std::string& q, const Searcher& who) {
  const std::string p = "%" + likeEscape(q) + "%";
  const std::string limit = " LIMIT " + std::to_string(perKind);
  Found found;
  found.emplace_back(
      "server",
      query(db,
            "SELECT s.name, s.hostname, s.ip, s.os FROM servers s WHERE " + who.scopeCond +
                " AND (s.name " + anyCase + " LIKE ? OR s.hostname LIKE ? OR s.ip LIKE ? OR s.os LIKE ? OR EXISTS "
                "(SELECT 1 FROM server_tags st WHERE st.server_id = s.id AND st.tag LIKE ?)) ORDER BY s.name" +
                limit,
            repeat(who.scopeArgs, p, 5), [](const store::Row& r) {
              return json{
                  {"name", r.Str("name")}, {"hostname", r.Str("hostname")}, {"ip", r.Str("ip")}, {"os", r.Str("os")}};
            }));
  found.emplace_back(
      "alert", query(db,
                     "SELECT s.name, a.kind, a.detail, a.opened_at FROM alerts a JOIN servers s ON s.id = a.server_id "
                     "WHERE a.resolved_at IS NULL AND " +
                         who.scopeCond +
                         " AND (s.name " + anyCase + " LIKE ? OR a.kind LIKE ? OR a.detail LIKE ?) ORDER BY a.opened_at DESC" + limit,
                     repeat(who.scopeArgs, p, 3), [](const store::Row& r) {
                       return json{{"server", r.Str("name")},
                                   {"kind", r.Str("kind")},
                                   {"detail", r.Str("detail")},
                                   {"opened_at", timeText(r.OptTime("opened_at"))}};
                     }));
  if (!who.admin) return found;
  found.emplace_back(
      "operator",
      query(db,
            "SELECT username, email, role FROM users WHERE username " + anyCase + " LIKE ? OR email LIKE ? "
            "ORDER BY username" +
                limit,
            repeat({}, p, 2), [](const store::Row& r) {
              return json{{"username", r.Str("username")}, {"email", r.Str("email")}, {"role", r.Str("role")}};
            }));
  found.emplace_back("account", query(db,
                                      "SELECT username, email FROM accounts WHERE username " + anyCase +
                                          " LIKE ? OR email LIKE ? "
                                      "ORDER BY username" +
                                          limit,
                                      repeat({}, p, 2), [](const store::Row& r) {
                                        return json{{"username", r.Str("username")}, {"email", r.Str("email")}};
                                      }));
  found.emplace_back("session",
                     query(db,
                           "SELECT id, username, server_name, ip, started_at FROM bastion_sessions "
                           "WHERE username LIKE ? OR server_name LIKE ? OR ip LIKE ? ORDER BY started_at DESC" +
                               limit,
                           repeat({}, p, 3), [](const store::Row& r) {
                             return json{{"id", r.Str("id")},
                                         {"username", r.Str("username")},
                                         {"server", r.Str("server_name")},
                                         {"ip", r.Str("ip")},
                                         {"started_at", timeText(r.OptTime("started_at"))}};
                           }));
  return found;
}

std::string summary(const Found& found) {
  std::string out;
  for (const auto& [kind, items] : found) {
    if (!out.empty()) out += '\n';
    out += kind + ": " + std::to_string(items.size());
  }
  return out;
}

}  // namespace search
