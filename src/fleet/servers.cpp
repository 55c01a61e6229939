#include "fleet/servers.hpp"

#include <cstdio>

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace fleet {

json timeOrNull(const std::optional<Time>& t) { return t ? json(text::RFC3339(*t)) : json(nullptr); }

namespace {

// The last report's five measures, once there is one.
void addMetrics(json& item, const store::Row& r) {
  if (r.IsNull("load1")) return;
  item["load1"] = r.Double("load1");
  item["cpu_count"] = r.Int("cpu_count");
  item["mem_pct"] = r.Double("mem_pct");
  item["disk_pct"] = r.Double("disk_pct");
  item["uptime_s"] = r.Int("uptime_s");
}

AppError noSuchServer() { return NotFound("server_not_found", "no such server"); }

// The id of the server of this exact name within the scope.
std::string scopedServerID(store::Db& db, const std::string& name, const Scope& scope) {
  store::Params args{name};
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT s.id FROM servers s WHERE s.name = BINARY ? AND " + scope.cond, args);
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  if (!row) throw noSuchServer();
  return row->Str("id");
}

}  // namespace

std::string serverState(const std::optional<Time>& enrolledAt, const std::optional<Time>& lastSeenAt, Time now) {
  if (!enrolledAt) return "pending";
  if (lastSeenAt && wholeSecondsSince(*lastSeenAt, now) <= onlineWindow) return "online";
  return "offline";
}

std::string wallClockText(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

json splitList(const std::string& s) {
  json out = json::array();
  if (s.empty()) return out;
  for (std::size_t start = 0;;) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

ServerColumns::ServerColumns(const store::Row& r)
    : name(r.Index("name")),
      hostname(r.Index("hostname")),
      os(r.Index("os")),
      product(r.Index("product")),
      enrolledAt(r.Index("enrolled_at")),
      lastSeenAt(r.Index("last_seen_at")),
      load1(r.Index("load1")),
      cpuCount(r.Index("cpu_count")),
      memPct(r.Index("mem_pct")),
      diskPct(r.Index("disk_pct")),
      uptime(r.Index("uptime_s")) {}

std::string appendServerItem(text::ListWriter& w, const store::Row& r, const ServerColumns& c,
                             std::span<const std::string_view> tags, Time now) {
  std::optional<Time> lastSeen = r.OptTime(c.lastSeenAt);
  std::string state = serverState(r.OptTime(c.enrolledAt), lastSeen, now);
  // In byte order of the keys, "state" last; the five measures are there
  // once the server has reported.
  auto str = [&r](std::size_t i) -> std::string_view {
    const auto& cell = r.OptStr(i);
    return cell ? std::string_view(*cell) : std::string_view();
  };
  bool reported = !r.IsNull(c.load1);
  w.BeginItem();
  if (reported) {
    w.Int("cpu_count", r.Int(c.cpuCount));
    w.Double("disk_pct", r.Double(c.diskPct));
  }
  w.Str("hostname", str(c.hostname));
  if (lastSeen) w.Str("last_seen_at", text::RFC3339(*lastSeen));
  else w.Null("last_seen_at");
  if (reported) {
    w.Double("load1", r.Double(c.load1));
    w.Double("mem_pct", r.Double(c.memPct));
  }
  w.Str("name", str(c.name));
  w.Str("os", str(c.os));
  w.Str("product", str(c.product));
  w.BeginStrings("tags");
  for (std::string_view t : tags) w.String(t);
  w.EndStrings();
  if (reported) w.Int("uptime_s", r.Int(c.uptime));
  w.Str("state", state);
  w.EndItem();
  return state;
}

std::string newEnrolCode() {
  try {
    return secret::GenerateAlphanumeric(32);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
}

std::string insertServer(store::Db& db, const std::string& name, const std::string& code, Time now,
                         const std::optional<std::string>& accountId) {
  std::string id = secret::NewUUID();
  db.Exec("INSERT INTO servers (id, name, account_id, enrol_hash, enrol_expires_at) VALUES (?, ?, ?, ?, ?)",
          {id, name, accountId, secret::Hash(code),
           Time(std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(24)))});
  return id;
}

Created createServer(store::Db& db, const std::string& name, const std::string& code, Time now, const Audit& audit) {
  std::string id;
  try {
    id = insertServer(db, name, code, now);
  } catch (const store::DbError& e) {
    if (store::IsDuplicate(e)) throw AppError("conflict", "server_already_exists", "a server with this name already exists");
    throw AppError("db_error", "insert_failed", e.what());
  }
  audit(db, "fleet.create", name, "");
  return {id, name, code};
}

void deleteServer(store::Db& db, const std::string& name, const Audit& audit) {
  uint64_t n;
  try {
    n = db.Exec("DELETE FROM servers WHERE name = BINARY ?", {name});
  } catch (const std::exception& e) {
    throw AppError("db_error", "delete_failed", e.what());
  }
  if (n == 0) throw noSuchServer();
  audit(db, "fleet.delete", name, "");
}

std::vector<std::string> parseTags(const std::string& tags) {
  std::string compact;
  for (char c : tags)
    if (c != ' ') compact += c;
  std::vector<std::string> pieces;
  if (compact.empty()) return pieces;
  for (json& p : splitList(compact)) pieces.push_back(p.get<std::string>());
  if (pieces.size() > 20) throw ValidationError("too_many_tags", "at most 20 tags");
  for (const std::string& p : pieces)
    if (!patterns::Matches(TagRe(), p))
      throw ValidationError("invalid_tag", "a tag is 2-30 lowercase letters, digits, - or _");
  return pieces;
}

std::vector<std::string> tagServer(store::Db& db, const std::string& name, const std::string& tags, const Scope& scope,
                                   const Audit& audit) {
  std::vector<std::string> pieces = parseTags(tags);
  std::string id = scopedServerID(db, name, scope);
  try {
    store::InTransaction(db, [&] {
      db.Exec("DELETE FROM server_tags WHERE server_id = ?", {id});
      for (const std::string& p : pieces)
        db.Exec("INSERT IGNORE INTO server_tags (server_id, tag) VALUES (?, ?)", {id, p});
    });
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  std::string joined;
  for (const std::string& p : pieces) joined += (joined.empty() ? "" : ",") + p;
  audit(db, "fleet.tag", name, joined);
  return pieces;
}

void setMaintenance(store::Db& db, const std::string& name, bool on, const Scope& scope, const Audit& audit) {
  std::string id = scopedServerID(db, name, scope);
  try {
    db.Exec("UPDATE servers SET maintenance = ? WHERE id = ?", {on, id});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  audit(db, "fleet.maintenance", name, on ? "on" : "off");
}

Listed listServers(store::Db& db, const std::string& tag, const Scope& scope, Time now) {
  std::string sql =
      "SELECT s.id, s.name, s.hostname, s.os, s.product, s.agent_version, s.ip, s.capabilities, s.failed_units, "
      "s.enrolled_at, s.last_seen_at, s.maintenance, s.cert_days_left, s.cert_port, s.load1, s.cpu_count, "
      "s.mem_pct, s.disk_pct, s.uptime_s, "
      "(SELECT COUNT(*) FROM alerts a WHERE a.server_id = s.id AND a.resolved_at IS NULL) AS open_alerts, "
      "COALESCE((SELECT GROUP_CONCAT(t.tag ORDER BY t.tag SEPARATOR ',') FROM server_tags t "
      "WHERE t.server_id = s.id), '') AS tags "
      "FROM servers s WHERE " +
      scope.cond;
  store::Params args = scope.args;
  if (!tag.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM server_tags ft WHERE ft.server_id = s.id AND ft.tag = ?)";
    args.emplace_back(tag);
  }
  sql += " ORDER BY s.name";
  std::vector<store::Row> rows;
  try {
    rows = db.Query(sql, args);
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  Listed out;
  for (const store::Row& r : rows) {
    std::string state = serverState(r.OptTime("enrolled_at"), r.OptTime("last_seen_at"), now);
    std::string tags = r.Str("tags");
    std::string name = r.Str("name");
    json item{{"id", r.Str("id")},
              {"name", name},
              {"hostname", r.Str("hostname")},
              {"os", r.Str("os")},
              {"product", r.Str("product")},
              {"agent_version", r.Str("agent_version")},
              {"ip", r.Str("ip")},
              {"capabilities", splitList(r.Str("capabilities"))},
              {"failed_units", splitList(r.Str("failed_units"))},
              {"enrolled_at", timeOrNull(r.OptTime("enrolled_at"))},
              {"last_seen_at", timeOrNull(r.OptTime("last_seen_at"))},
              {"maintenance", r.Bool("maintenance")},
              {"open_alerts", r.Int("open_alerts")},
              {"tags", splitList(tags)},
              {"state", state}};
    if (!r.IsNull("cert_days_left")) {
      item["cert_days_left"] = r.Int("cert_days_left");
      item["cert_port"] = r.Int("cert_port");
    }
    addMetrics(item, r);
    if (!out.text.empty()) out.text += '\n';
    out.text += name + "\t" + state + "\t" + tags;
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace fleet
