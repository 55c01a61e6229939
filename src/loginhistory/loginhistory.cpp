#include "loginhistory/loginhistory.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/apperror/app_error.hpp"
#include "core/cut/cut.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "notify/fanout.hpp"

namespace loginhistory {

namespace {

constexpr std::size_t maxUsername = 50, maxUserAgent = 255;
constexpr const char* noticeLink = "/connections";

void prune(store::Db& db) {
  try {
    db.Exec("DELETE FROM login_history WHERE created_at < NOW() - INTERVAL 15 DAY");
  } catch (const std::exception&) {
    // Retention is tidying: the next run tries again.
  }
}

// Raised in the transaction of the row it tells of: the login or the
// revocation stands with its notice or neither does. A notice that cannot
// be recorded leaves the row standing without it.
void notifyAdmins(store::Db& db, std::string_view type, json params) {
  try {
    notify::FireAdmins(db, type, "warning", std::move(params), noticeLink, std::chrono::seconds(0), "");
  } catch (const notify::NotRecorded& e) {
    notify::WarnNotRecorded(e);
  }
}

void checkUsername(std::string_view u) {
  if (u.empty() || u.size() > maxUsername) throw ValidationError("username_required", "--username is required");
}

AppError notFound() { return NotFound("login_history_not_found", "no such login"); }

void checkID(std::string_view id) {
  if (id.empty()) throw ValidationError("id_required", "--id is required");
}

// The country code of the user's newest login whose country was known.
std::optional<std::string> lastCountry(store::Db& db, const Login& in) {
  try {
    auto r = db.QueryRow(
        "SELECT country_code FROM login_history WHERE panel = ? AND username = ? AND country_code IS NOT NULL "
        "ORDER BY created_at DESC LIMIT 1",
        {in.panel, in.username});
    if (r) return r->Str("country_code");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view s) {
  std::string z(s);
  unsigned char a[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, z.c_str(), a) == 1) return std::string(::inet_ntop(AF_INET, a, out, sizeof out));
  if (::inet_pton(AF_INET6, z.c_str(), a) == 1) return std::string(::inet_ntop(AF_INET6, a, out, sizeof out));
  return std::nullopt;
}

void checkPanel(std::string_view panel) {
  if (panel != "admin" && panel != "user")
    throw ValidationError("invalid_panel", "--panel must be \"admin\" or \"user\"");
}

std::string record(const std::function<store::Db()>& open, const Login& given, const geoip::Data& geo) {
  checkPanel(given.panel);
  checkUsername(given.username);
  std::optional<std::string> ip = canonicalIP(given.ip);
  if (!ip) throw ValidationError("invalid_ip", "--ip must be an IP address");
  if (!patterns::Matches(patterns::sessionIDPattern(), given.sessionID))
    throw ValidationError("invalid_session_id", "--sessionId is not a session id");
  Login in = given;
  in.ip = *ip;
  store::Db db = open();

  std::optional<std::string> code = geo.Lookup(in.ip);
  std::optional<geoip::Name> names;
  std::optional<std::string> namesJSON;
  if (code) names = geo.NameOf(*code);
  if (names) {
    text::ordered_json n;
    n["fr"] = names->fr;
    n["en"] = names->en;
    namesJSON = n.dump(-1, ' ', false, text::ordered_json::error_handler_t::replace);
  }
  bool newCountry = false;
  if (code && names && !names->en.empty()) {
    std::optional<std::string> last = lastCountry(db, in);
    newCountry = last && *last != *code;
  }

  std::string id = secret::NewUUID();
  std::string agent = text::clip(in.userAgent, maxUserAgent);
  try {
    store::InTransaction(db, [&] {
      db.Exec("INSERT INTO login_history (id, panel, username, ip, country_code, country_name, user_agent, session_id) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {id, in.panel, in.username, in.ip, code, namesJSON,
               agent.empty() ? store::Param(nullptr) : store::Param(agent), in.sessionID});
      cut::Point("login.recorded");
      if (newCountry)
        notifyAdmins(db, "login_new_country",
                     json{{"username", in.username}, {"ip", in.ip}, {"country_fr", names->fr},
                          {"country_en", names->en}});
    });
  } catch (const std::exception& e) {
    throw AppError("db_error", "insert_failed", e.what());
  }
  prune(db);
  return id;
}

std::vector<json> list(const std::function<store::Db()>& open, std::string_view panel, std::string_view username,
                       std::string_view currentSessionID) {
  checkPanel(panel);
  if (username.empty()) throw ValidationError("username_required", "--username is required");
  store::Db db = open();
  prune(db);
  std::vector<json> items;
  try {
    for (const store::Row& r :
         db.Query("SELECT id, ip, created_at, revoked_at, session_id, user_agent, country_code, country_name "
                  "FROM login_history WHERE panel = ? AND username = ? ORDER BY created_at DESC, id LIMIT ?",
                  {panel, username, maxListed})) {
      auto created = r.OptTime("created_at");
      json item{{"id", r.Str("id")},
                {"ip", r.Str("ip")},
                {"created_at", created ? json(text::RFC3339(*created)) : json(nullptr)},
                {"revoked", !r.IsNull("revoked_at")},
                {"is_current", !currentSessionID.empty() && r.Str("session_id") == currentSessionID},
                {"user_agent", r.Str("user_agent")},
                {"country_code", r.Str("country_code")}};
      if (auto stored = r.OptStr("country_name")) {
        json n = text::ParseJSON(*stored);
        if (n.is_object() && n.size() == 2 && n.contains("fr") && n.contains("en") && n["fr"].is_string() &&
            n["en"].is_string())
          item["country_name"] = n;
      }
      items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return items;
}

void revoke(const std::function<store::Db()>& open, std::string_view id, const SessionDirs& dirs,
            const Audit& audit) {
  checkID(id);
  store::Db db = open();
  std::optional<store::Row> entry;
  try {
    entry = db.QueryRow("SELECT panel, username, session_id, revoked_at FROM login_history WHERE id = ?", {id});
  } catch (const std::exception&) {
    throw notFound();
  }
  if (!entry) throw notFound();
  const std::string panel = entry->Str("panel"), username = entry->Str("username"), session = entry->Str("session_id");
  auto dir = dirs.find(panel);
  if (dir == dirs.end() || !patterns::Matches(patterns::sessionIDPattern(), session))
    throw AppError("unknown_error", "invalid_session_id", "this entry cannot be revoked");
  // A folder that is not there holds no session file either: the session
  // it names is over, and the entry is marked so.
  const std::string file = dir->second + "/sess_" + session;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw AppError("system_error", "session_file_removal_failed", std::strerror(errno));
  // The session is over; a run ended here leaves its entry to the next
  // revocation, which marks it and tells of it.
  cut::Point("login.session_file_removed");
  if (!entry->IsNull("revoked_at")) return;
  try {
    store::InTransaction(db, [&] {
      // A revocation at the same moment that marked it first did the rest.
      if (db.Exec("UPDATE login_history SET revoked_at = NOW() WHERE id = ? AND revoked_at IS NULL", {id}) == 0)
        return;
      audit(db, "loginHistory.revoke", username, panel);
      cut::Point("login.revoked");
      notifyAdmins(db, "session_revoked", json{{"username", username}});
    });
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
}

void remove(const std::function<store::Db()>& open, std::string_view id) {
  checkID(id);
  store::Db db = open();
  uint64_t n = 0;
  try {
    n = db.Exec("DELETE FROM login_history WHERE id = ?", {id});
  } catch (const std::exception& e) {
    throw AppError("db_error", "delete_failed", e.what());
  }
  if (n == 0) throw notFound();
}

}  // namespace loginhistory
