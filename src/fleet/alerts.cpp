#include "fleet/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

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

// The events of one change, told to the administrators and, for a
// customer's device, to its account.
void tellOpened(notify::Batch& events, const serverSnapshot& s, const condition& c) {
  Notice n = noticeFor(s, c.kind);
  events.Admins("alert_opened", c.severity, json{{"server", s.name}, {"kind", c.kind}, {"detail", c.detail}}, n.link,
                n.window, n.key);
  if (s.account_id)
    events.Account(*s.account_id, "alert_opened",
                   json{{"device", deviceOf(s.name)}, {"kind", c.kind}, {"severity", c.severity}, {"detail", c.detail}});
}

void tellResolved(notify::Batch& events, const serverSnapshot& s, const condition& c) {
  Notice n = noticeFor(s, c.kind);
  events.Admins("alert_resolved", "info", json{{"server", s.name}, {"kind", c.kind}}, n.link, n.window, n.key);
  if (s.account_id)
    events.Account(*s.account_id, "alert_resolved", json{{"device", deviceOf(s.name)}, {"kind", c.kind}});
}

// One alert to open or resolve, in the order the run met it.
struct Change {
  const serverSnapshot* server;
  condition cond;
  std::string alertID;  // the new row's, or the open one's
  bool opens;
  bool done = false;  // it reached the table
};

// Rows a statement writes or names: under the server's threshold (1000) at
// which it turns a list of values into a table.
constexpr std::size_t perStatement = 500;

// Inserts the new alerts, `perStatement` to a statement; each one that is
// stored is marked done. The first failure ends the insertion and is thrown.
void openAll(store::Db& db, const std::vector<Change*>& opening) {
  for (std::size_t from = 0; from < opening.size(); from += perStatement) {
    std::size_t n = std::min(perStatement, opening.size() - from);
    store::Params values;
    values.reserve(n * 5);
    for (std::size_t i = from; i < from + n; ++i) {
      const Change& c = *opening[i];
      values.insert(values.end(), {c.alertID, c.server->id, c.cond.kind, c.cond.severity, text::clip(c.cond.detail, 255)});
    }
    db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail) VALUES " + store::Repeated("(?, ?, ?, ?, ?)", n),
            values);
    for (std::size_t i = from; i < from + n; ++i) opening[i]->done = true;
  }
}

// Resolves the alerts still open, `perStatement` at a time: each is locked
// and found open before the update, so only an alert this run resolved is
// told and counted. A failure leaves its alerts open for the next run.
void resolveAll(store::Db& db, const std::vector<Change*>& resolving) {
  for (std::size_t from = 0; from < resolving.size(); from += perStatement) {
    std::size_t n = std::min(perStatement, resolving.size() - from);
    store::Params ids;
    for (std::size_t i = from; i < from + n; ++i) ids.emplace_back(resolving[i]->alertID);
    std::set<std::string> resolved;
    try {
      store::InTransaction(db, [&] {
        resolved.clear();
        for (const store::Row& r : db.Query("SELECT id FROM alerts WHERE id IN (" + store::Repeated("?", n) +
                                                ") AND resolved_at IS NULL FOR UPDATE",
                                            ids))
          resolved.insert(r.Str(0));
        if (resolved.empty()) return;
        db.Exec("UPDATE alerts SET resolved_at = NOW() WHERE id IN (" + store::Repeated("?", resolved.size()) + ")",
                store::Params(resolved.begin(), resolved.end()));
      });
    } catch (const std::exception&) {
      continue;
    }
    for (std::size_t i = from; i < from + n; ++i) resolving[i]->done = resolved.count(resolving[i]->alertID) > 0;
  }
}

}  // namespace

std::vector<serverSnapshot> readSnapshots(store::Db& db) {
  std::vector<serverSnapshot> out;
  try {
    // Row by row as they arrive: a fleet of a hundred thousand is not held
    // twice, once as rows and once as snapshots.
    db.ForEachRow(
        "SELECT id, name, account_id, last_seen_at, load1, cpu_count, mem_pct, disk_pct, failed_units, maintenance, "
        "cert_days_left, cert_port FROM servers WHERE enrolled_at IS NOT NULL",
        {}, [&](const store::Row& r) {
          serverSnapshot& s = out.emplace_back();
          s.id = r.Str(0);
          s.name = r.Str(1);
          s.account_id = r.OptStr(2);
          s.last_seen_at = r.OptTime(3);
          s.load1 = r.OptDouble(4);
          s.cpu_count = r.OptInt(5);
          s.mem_pct = r.OptDouble(6);
          s.disk_pct = r.OptDouble(7);
          s.failed_units = r.Str(8);
          s.maintenance = r.Bool(9);
          s.cert_days_left = r.OptInt(10);
          s.cert_port = r.OptInt(11);
        });
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  return out;
}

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
    throw DbError("query_failed", e);
  }
  if (!lock->Held()) {
    ev.skipped = true;
    return ev;
  }

  ThresholdMap global;
  try {
    global = Thresholds(db);
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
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
    throw DbError("query_failed", e);
  }

  // Every account's own thresholds in one read, before any change: a
  // fleet of many customers would otherwise ask once for each account.
  std::map<std::string, ThresholdMap, std::less<>> perAccount;
  if (std::any_of(snapshots.begin(), snapshots.end(), [](const serverSnapshot& s) { return s.account_id; })) {
    try {
      perAccount = AccountThresholds(db, global);
    } catch (const std::exception& e) {
      throw DbError("query_failed", e);
    }
  }
  std::vector<Change> changes;
  for (const serverSnapshot& s : snapshots) {
    if (s.maintenance) continue;
    const ThresholdMap* t = &global;
    if (s.account_id) {
      auto it = perAccount.find(*s.account_id);
      if (it != perAccount.end()) t = &it->second;
    }
    for (condition& c : conditions(*t, now, s)) {
      auto it = open.find(std::make_pair(s.id, c.kind));
      if (c.active && it == open.end()) changes.push_back({&s, std::move(c), secret::NewUUID(), true});
      else if (!c.active && it != open.end()) changes.push_back({&s, std::move(c), it->second, false});
    }
  }

  // The changes are written together, and their events raised in one pass
  // in the order the run met them, as one change after the other would
  // raise them. A failed insertion still tells what was stored before it.
  std::vector<Change*> opening, resolving;
  for (Change& c : changes) (c.opens ? opening : resolving).push_back(&c);
  std::optional<AppError> failed;
  try {
    openAll(db, opening);
  } catch (const std::exception& e) {
    failed = AppError("db_error", "insert_failed", e.what());
  }
  if (!failed) resolveAll(db, resolving);
  notify::Batch events;
  for (const Change& c : changes) {
    if (!c.done) continue;
    if (c.opens) {
      tellOpened(events, *c.server, c.cond);
      ++ev.opened;
    } else {
      tellResolved(events, *c.server, c.cond);
      ++ev.resolved;
    }
  }
  // A notification that could not be recorded does not undo the alert.
  try {
    events.Fire(db);
  } catch (const std::exception&) {
  }
  if (failed) throw *failed;
  return ev;
}

}  // namespace fleet
