#include "fleet/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"
#include "notify/fanout.hpp"

namespace fleet {

namespace {

using json = text::json;

template <class... A>
std::string format(const char* fmt, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

AppError queryFailed(const std::exception& e) { return AppError("db_error", "query_failed", e.what()); }

std::vector<serverSnapshot> readSnapshots(store::Db& db) {
  std::vector<serverSnapshot> out;
  try {
    auto rows = db.Query(
        "SELECT id, name, account_id, last_seen_at, load1, cpu_count, mem_pct, disk_pct, failed_units, maintenance, "
        "cert_days_left, cert_port FROM servers WHERE enrolled_at IS NOT NULL");
    out.reserve(rows.size());
    for (const store::Row& r : rows) {
      serverSnapshot s;
      s.id = r.Str("id");
      s.name = r.Str("name");
      s.account_id = r.OptStr("account_id");
      s.last_seen_at = r.OptTime("last_seen_at");
      s.load1 = r.OptDouble("load1");
      s.cpu_count = r.OptInt("cpu_count");
      s.mem_pct = r.OptDouble("mem_pct");
      s.disk_pct = r.OptDouble("disk_pct");
      s.failed_units = r.Str("failed_units");
      s.maintenance = r.Bool("maintenance");
      s.cert_days_left = r.OptInt("cert_days_left");
      s.cert_port = r.OptInt("cert_port");
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }
  return out;
}

// The device part of a customer's server name.
std::string deviceOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

struct Notice {
  std::string link, key;
  std::chrono::seconds window{0};
};

Notice noticeFor(const serverSnapshot& s, const std::string& kind) {
  Notice n{"/server?name=" + s.name, "", std::chrono::seconds(0)};
  if (s.account_id) {
    n.window = std::chrono::hours(1);
    n.key = "alert:" + s.name + ":" + kind;
  }
  return n;
}

void notifyOpened(store::Db& db, const serverSnapshot& s, const condition& c) {
  Notice n = noticeFor(s, c.kind);
  json params{{"server", s.name}, {"kind", c.kind}, {"detail", c.detail}};
  try {
    notify::FireAdmins(db, "alert_opened", c.severity, params, n.link, n.window, n.key);
  } catch (const std::exception&) {
  }
  if (!s.account_id) return;
  try {
    notify::FireAccount(db, *s.account_id, "alert_opened",
                        json{{"device", deviceOf(s.name)}, {"kind", c.kind}, {"severity", c.severity},
                             {"detail", c.detail}});
  } catch (const std::exception&) {
  }
}

void notifyResolved(store::Db& db, const serverSnapshot& s, const condition& c) {
  Notice n = noticeFor(s, c.kind);
  try {
    notify::FireAdmins(db, "alert_resolved", "info", json{{"server", s.name}, {"kind", c.kind}}, n.link, n.window,
                       n.key);
  } catch (const std::exception&) {
  }
  if (!s.account_id) return;
  try {
    notify::FireAccount(db, *s.account_id, "alert_resolved", json{{"device", deviceOf(s.name)}, {"kind", c.kind}});
  } catch (const std::exception&) {
  }
}

}  // namespace

std::vector<condition> conditions(const ThresholdMap& t, Time now, const serverSnapshot& s) {
  using namespace std::chrono;
  // A stored value far out of range (or not a number) saturates: converted
  // as it stands it would overflow.
  constexpr double longest = 1e9;  // minutes, some 1900 years
  double stored = t.at("offline_minutes");
  double whole = std::isnan(stored) ? 0 : std::clamp(std::trunc(stored), -longest, longest);
  auto limit = minutes(static_cast<int64_t>(whole));
  if (!s.last_seen_at || wholeSecondsSince(*s.last_seen_at, now) > limit) {
    int64_t silent = s.last_seen_at ? duration_cast<minutes>(wholeSecondsSince(*s.last_seen_at, now)).count() : 0;
    return {{"offline", "danger", format("silent for %lld min", static_cast<long long>(silent)), true}};
  }
  std::vector<condition> out;
  out.push_back({"offline", "danger", "", false});
  out.push_back({"disk", "danger", s.disk_pct ? format("disk at %.0f%%", *s.disk_pct) : "",
                 s.disk_pct && *s.disk_pct >= t.at("disk_pct")});
  out.push_back({"memory", "warning", s.mem_pct ? format("memory at %.0f%%", *s.mem_pct) : "",
                 s.mem_pct && *s.mem_pct >= t.at("mem_pct")});
  int64_t cpus = s.cpu_count && *s.cpu_count > 0 ? *s.cpu_count : 1;
  out.push_back({"load", "warning",
                 s.load1 ? format("load %.2f for %lld core(s)", *s.load1, static_cast<long long>(cpus)) : "",
                 s.load1 && *s.load1 / static_cast<double>(cpus) >= t.at("load_per_cpu")});
  out.push_back({"certificate", "danger",
                 s.cert_days_left ? format("certificate on port %lld: %lld day(s) left",
                                           static_cast<long long>(s.cert_port.value_or(0)),
                                           static_cast<long long>(*s.cert_days_left))
                                  : "",
                 s.cert_days_left && static_cast<double>(*s.cert_days_left) < t.at("cert_days")});
  out.push_back({"failed_units", "warning", text::clip(s.failed_units, 200), !s.failed_units.empty()});
  return out;
}

Evaluation evaluate(store::Db& db, Time now) {
  Evaluation ev;
  // Overlapping runs could both find no open alert and both open one: a
  // run that finds another one going leaves the work to it.
  std::optional<store::NamedLock> lock;
  try {
    lock.emplace(db, evaluateLock, 0);
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }
  if (!lock->Held()) {
    ev.skipped = true;
    return ev;
  }

  ThresholdMap global;
  try {
    global = Thresholds(db);
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }
  std::vector<serverSnapshot> snapshots = readSnapshots(db);

  try {
    db.Exec(
        "UPDATE server_actions SET state = 'expired', result = 'no answer from the server', finished_at = NOW() "
        "WHERE state IN ('pending', 'sent') AND created_at < NOW() - INTERVAL 15 MINUTE");
  } catch (const std::exception&) {
  }

  // The open alerts, read once: this run is the only writer while it holds
  // the lock. The first row of a server and kind is the one that counts.
  std::map<std::pair<std::string, std::string>, std::string> open;
  try {
    for (const store::Row& r :
         db.Query("SELECT id, server_id, kind FROM alerts WHERE resolved_at IS NULL ORDER BY opened_at, id"))
      open.emplace(std::make_pair(r.Str("server_id"), r.Str("kind")), r.Str("id"));
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }

  std::map<std::string, ThresholdMap> perAccount;
  for (const serverSnapshot& s : snapshots) {
    if (s.maintenance) continue;
    const ThresholdMap* t = &global;
    if (s.account_id) {
      auto it = perAccount.find(*s.account_id);
      if (it == perAccount.end()) {
        try {
          it = perAccount.emplace(*s.account_id, ThresholdsFor(db, *s.account_id)).first;
        } catch (const std::exception& e) {
          throw queryFailed(e);
        }
      }
      t = &it->second;
    }
    for (const condition& c : conditions(*t, now, s)) {
      auto key = std::make_pair(s.id, c.kind);
      auto it = open.find(key);
      if (c.active && it == open.end()) {
        std::string id = secret::NewUUID();
        try {
          db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail) VALUES (?, ?, ?, ?, ?)",
                  {id, s.id, c.kind, c.severity, text::clip(c.detail, 255)});
        } catch (const std::exception& e) {
          throw AppError("db_error", "insert_failed", e.what());
        }
        open.emplace(key, id);
        notifyOpened(db, s, c);
        ++ev.opened;
      } else if (!c.active && it != open.end()) {
        uint64_t changed = 0;
        try {
          changed = db.Exec("UPDATE alerts SET resolved_at = NOW() WHERE id = ? AND resolved_at IS NULL", {it->second});
        } catch (const std::exception&) {
        }
        // A resolution that did not reach the table is neither told nor
        // counted; the next run tries again.
        if (changed != 1) continue;
        open.erase(it);
        notifyResolved(db, s, c);
        ++ev.resolved;
      }
    }
  }
  return ev;
}

}  // namespace fleet
