#include "notify/inbox.hpp"

#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"

namespace notify {

namespace {

AppError failed(const char* key, const std::exception& e) { return {"db_error", key, e.what()}; }

AppError notFound() { return NotFound("notification_not_found", "no matching notification"); }

bool exists(store::Db& db, std::string_view panel, std::string_view username, std::string_view id) {
  return db.QueryRow("SELECT 1 FROM notifications WHERE id = ? AND panel = ? AND username = ?",
                     {id, panel, username})
      .has_value();
}

}  // namespace

void checkInbox(std::string_view panel, std::string_view username, std::string_view id, bool needID) {
  if (panel != "admin" && panel != "user")
    throw ValidationError("invalid_panel", "--panel must be \"admin\" or \"user\"");
  if (username.empty()) throw ValidationError("username_required", "--username is required");
  if (needID && id.empty()) throw ValidationError("id_required", "--id is required");
}

std::vector<text::json> ListInbox(store::Db& db, std::string_view panel, std::string_view username, bool unreadOnly) {
  try {
    db.Exec("DELETE FROM notifications WHERE read_at < NOW() - INTERVAL 30 DAY");
  } catch (const std::exception&) {
    // The next listing prunes again.
  }
  std::vector<text::json> items;
  try {
    std::string sql =
        "SELECT id, type, severity, read_at IS NOT NULL AS is_read, created_at, params, link FROM notifications"
        " WHERE panel = ? AND username = ?";
    if (unreadOnly) sql += " AND read_at IS NULL";
    sql += " ORDER BY created_at DESC, id ASC LIMIT 200";
    for (const auto& r : db.Query(sql, {panel, username})) {
      text::json item{
          {"id", r.Str("id")}, {"type", r.Str("type")}, {"severity", r.Str("severity")}, {"read", r.Bool("is_read")}};
      auto created = r.OptTime("created_at");
      item["created_at"] = created ? text::json(text::RFC3339(*created)) : text::json(nullptr);
      if (const auto& p = r.OptStr("params")) {
        text::json v = text::ParseJSON(*p);
        if (v.is_object()) item["params"] = std::move(v);
      }
      if (const auto& l = r.OptStr("link")) item["link"] = *l;
      items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    throw failed("query_failed", e);
  }
  return items;
}

int64_t CountUnread(store::Db& db, std::string_view panel, std::string_view username) {
  try {
    return db
        .QueryRow("SELECT COUNT(*) AS n FROM notifications WHERE panel = ? AND username = ? AND read_at IS NULL",
                  {panel, username})
        ->Int("n");
  } catch (const std::exception& e) {
    throw failed("query_failed", e);
  }
}

uint64_t MarkRead(store::Db& db, std::string_view panel, std::string_view username, std::string_view id) {
  try {
    uint64_t n = db.Exec("UPDATE notifications SET read_at = NOW() WHERE id = ? AND panel = ? AND username = ?",
                         {id, panel, username});
    // Changed rows are counted: an entry read again within the same second
    // changes nothing, yet it is there.
    if (n == 0 && !exists(db, panel, username, id)) throw notFound();
    return n;
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw failed("update_failed", e);
  }
}

uint64_t MarkAllRead(store::Db& db, std::string_view panel, std::string_view username) {
  try {
    return db.Exec("UPDATE notifications SET read_at = NOW() WHERE panel = ? AND username = ? AND read_at IS NULL",
                   {panel, username});
  } catch (const std::exception& e) {
    throw failed("update_failed", e);
  }
}

uint64_t DeleteEntry(store::Db& db, std::string_view panel, std::string_view username, std::string_view id) {
  uint64_t n;
  try {
    n = db.Exec("DELETE FROM notifications WHERE id = ? AND panel = ? AND username = ?", {id, panel, username});
  } catch (const std::exception& e) {
    throw failed("update_failed", e);
  }
  if (n == 0) throw notFound();
  return n;
}

}  // namespace notify
