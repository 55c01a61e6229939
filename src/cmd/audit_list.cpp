#include <memory>

#include "cmd/commands.hpp"
#include "cmd/country.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

// A prefix as a LIKE pattern: the escape character (backslash) and the two
// wildcards taken literally, then "%".
std::string likePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// "2006-01-02 15:04:05 +0000 UTC"
std::string textTime(const std::optional<store::Time>& t) {
  if (!t) return "";
  std::string s = text::RFC3339(*t);
  s[10] = ' ';
  s.pop_back();
  return s + " +0000 UTC";
}

struct AuditListFlags {
  int64_t limit = 200;
  std::string action;
  std::string actorPrefix;
};

Action defineAuditList(FlagSet& flags) {
  auto f = std::make_shared<AuditListFlags>();
  flags.option("--limit", f->limit, "number of entries (1-1000)");
  flags.option("--action", f->action, "only actions starting with this prefix, e.g. firewall.");
  flags.option("--actor-prefix", f->actorPrefix, "only actors starting with this prefix, e.g. admin:");
  return [f] {
    if (f->limit < 1 || f->limit > 1000)
      throw ValidationError("invalid_limit", "--limit must be between 1 and 1000");
    store::Db db = [] {
      try {
        return store::Open();
      } catch (const std::exception& e) {
        throw connectionFailed(e);
      }
    }();
    std::vector<ordered_json> items;
    std::string lines;
    try {
      auto rows = db.Query(
          "SELECT id, at, actor, ip, action, target, detail FROM audit_log "
          // A prefix matches bytes, not through the columns' collation.
          "WHERE BINARY action LIKE ? AND BINARY actor LIKE ? ORDER BY id DESC LIMIT ?",
          {likePrefix(f->action), likePrefix(f->actorPrefix), f->limit});
      for (const auto& r : rows) {
        auto at = r.OptTime("at");
        // The keys in the envelope's item order.
        ordered_json item;
        item["id"] = r.Int("id");
        item["action"] = r.Str("action");
        item["actor"] = r.Str("actor");
        item["at"] = at ? json(text::RFC3339(*at)) : json(nullptr);
        addCountry(item, r.Str("ip"));
        item["detail"] = r.Str("detail");
        item["ip"] = r.Str("ip");
        item["target"] = r.Str("target");
        items.push_back(std::move(item));
        if (!lines.empty()) lines += '\n';
        lines += textTime(at) + '\t' + r.Str("actor") + '\t' + r.Str("action") + '\t' + r.Str("target") + '\t' +
                 r.Str("detail");
      }
    } catch (const std::exception& e) {
      throw AppError("db_error", "query_failed", e.what());
    }
    // Map items: <>& escaped, as in every other map item.
    PrintRecords("audit", items, lines, true);
  };
}

}  // namespace

extern const Node auditList;
const Node auditList{"list",
                     "Show the most recent audit entries, newest first (optionally filtered by action prefix or actor)",
                     defineAuditList};

}  // namespace cmd
