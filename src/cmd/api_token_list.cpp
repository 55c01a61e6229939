#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

json timeOrNull(const std::optional<store::Time>& t) { return t ? json(text::RFC3339(*t)) : json(nullptr); }

void runApiTokenList() {
  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
  std::vector<store::Row> rows;
  try {
    rows = db->Query(
        "SELECT id, name, scope, expired_at, last_used_at, created_at FROM api_tokens ORDER BY created_at, name");
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  std::vector<json> items;
  std::string lines;
  for (const store::Row& r : rows) {
    std::string scope = r.Str("scope");
    json entries = json::array();
    for (std::size_t start = 0;;) {
      std::size_t comma = scope.find(',', start);
      entries.push_back(scope.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    items.push_back(json{{"id", r.Str("id")},
                         {"name", r.Str("name")},
                         {"scope", std::move(entries)},
                         {"expired_at", timeOrNull(r.OptTime("expired_at"))},
                         {"last_used_at", timeOrNull(r.OptTime("last_used_at"))},
                         {"created_at", timeOrNull(r.OptTime("created_at"))}});
    if (!lines.empty()) lines += '\n';
    lines += r.Str("name") + "\t" + scope;
  }
  PrintSuccess("api_tokens", items, lines);
}

Action defineApiTokenList(FlagSet&) {
  return [] { runApiTokenList(); };
}

}  // namespace

extern const Node apiTokenListCommand{"list", "List API tokens (never the token values: only their hash is stored)", defineApiTokenList};

}  // namespace cmd
