#include "fleet/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/apperror/app_error.hpp"
#include "core/cut/cut.hpp"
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

// The keys of customers' devices already raised within their hour, per
// event type: read once for the whole run. Only this run raises alert
// events while it holds its lock, and a run raises one server's kind at
// most once, so what a batch of the run raised no other batch asks for.
// A type whose keys could not be read raises no keyed event, as a failed
// duplicate test stops its event.
using RaisedKeys = std::map<std::string, std::optional<std::set<std::string>>, std::less<>>;

// The events of one change, told to the administrators (unless a keyed
// one was told within its hour) and, for a customer's device, to its
// account.
void tellAdmins(notify::Batch& events, const RaisedKeys& fired, std::string_view type, std::string_view severity,
                json params, const Notice& n) {
  if (n.key.empty()) {
    events.Admins(type, severity, std::move(params), n.link, n.window, n.key);
    return;
  }
  auto it = fired.find(type);
  if (it == fired.end() || !it->second || it->second->count(n.key)) return;
  events.AdminsLookedUp(type, severity, std::move(params), n.link, n.window, n.key);
}

void tellOpened(notify::Batch& events, const RaisedKeys& fired, const serverSnapshot& s, const condition& c) {
  tellAdmins(events, fired, "alert_opened", c.severity,
             json{{"server", s.name}, {"kind", c.kind}, {"detail", c.detail}}, noticeFor(s, c.kind));
  if (s.account_id)
    events.Account(*s.account_id, "alert_opened",
                   json{{"device", deviceOf(s.name)}, {"kind", c.kind}, {"severity", c.severity}, {"detail", c.detail}});
}

void tellResolved(notify::Batch& events, const RaisedKeys& fired, const serverSnapshot& s, const condition& c) {
  tellAdmins(events, fired, "alert_resolved", "info", json{{"server", s.name}, {"kind", c.kind}},
             noticeFor(s, c.kind));
  if (s.account_id)
    events.Account(*s.account_id, "alert_resolved", json{{"device", deviceOf(s.name)}, {"kind", c.kind}});
}

// One alert to open or resolve, in the order the run met it.
struct Change {
  const serverSnapshot* server;
  condition cond;
  std::string alertID;  // the new row's, or the open one's
  bool opens;
  bool done = false;  // its row was written in the batch's transaction
};

// Rows a statement writes or names: under the server's threshold (1000) at
// which it turns a list of values into a table. Also the changes of one
// transaction.
constexpr std::size_t perStatement = 500;

// Inserts the new alerts of a batch in one statement. A failure is thrown.
void openAll(store::Db& db, const std::vector<Change*>& opening) {
  if (opening.empty()) return;
  store::Params values;
  values.reserve(opening.size() * 5);
  for (const Change* c : opening)
    values.insert(values.end(), {c->alertID, c->server->id, c->cond.kind, c->cond.severity, text::clip(c->cond.detail, 255)});
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail) VALUES " +
              store::Repeated("(?, ?, ?, ?, ?)", opening.size()),
          values);
  for (Change* c : opening) c->done = true;
}

// Resolves the alerts of a batch still open: each is locked and found open
// before the update, so only an alert this run resolved is told and
// counted. A failed statement changed nothing (the server undoes a failed
// statement alone) and leaves them open for the next run; a failure that
// ends the transaction fails every statement after it, and the batch with
// them.
void resolveAll(store::Db& db, const std::vector<Change*>& resolving) {
  if (resolving.empty()) return;
  store::Params ids;
  for (const Change* c : resolving) ids.emplace_back(c->alertID);
  std::set<std::string> resolved;
  try {
    for (const store::Row& r : db.Query("SELECT id FROM alerts WHERE id IN (" + store::Repeated("?", ids.size()) +
                                            ") AND resolved_at IS NULL FOR UPDATE",
                                        ids))
      resolved.insert(r.Str(0));
    if (!resolved.empty())
      db.Exec("UPDATE alerts SET resolved_at = NOW() WHERE id IN (" + store::Repeated("?", resolved.size()) + ")",
              store::Params(resolved.begin(), resolved.end()));
  } catch (const std::exception&) {
    return;
  }
  for (Change* c : resolving) c->done = resolved.count(c->alertID) > 0;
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

  // Each change is written with its events in one transaction, a batch of
  // them at a time in the order the run met them (as one change after the
  // other would raise them): a run cut anywhere leaves every change of the
  // run whole, its alert with its events, or not made, for the next run to
  // make. The keys of customers' devices are looked up once for the run.
  RaisedKeys fired;
  {
    std::map<std::string, std::vector<std::string>> keys;
    for (const Change& c : changes)
      if (c.server->account_id)
        keys[c.opens ? "alert_opened" : "alert_resolved"].push_back(noticeFor(*c.server, c.cond.kind).key);
    for (const auto& [type, list] : keys) {
      try {
        fired[type] = notify::FiredKeys(db, type, std::chrono::hours(1), list);
      } catch (const std::exception& e) {
        fired[type] = std::nullopt;
        notify::WarnNotRecorded(e);
      }
    }
  }
  for (std::size_t from = 0; from < changes.size(); from += perStatement) {
    std::size_t to = std::min(changes.size(), from + perStatement);
    std::vector<Change*> opening, resolving;
    for (std::size_t i = from; i < to; ++i) (changes[i].opens ? opening : resolving).push_back(&changes[i]);
    std::optional<notify::NotRecorded> unrecorded;
    try {
      store::InTransaction(db, [&] {
        unrecorded.reset();
        for (std::size_t i = from; i < to; ++i) changes[i].done = false;
        openAll(db, opening);
        resolveAll(db, resolving);
        cut::Point("alert.rows_written");
        notify::Batch events;
        for (std::size_t i = from; i < to; ++i) {
          const Change& c = changes[i];
          if (!c.done) continue;
          if (c.opens) tellOpened(events, fired, *c.server, c.cond);
          else tellResolved(events, fired, *c.server, c.cond);
        }
        // A notification that could not be recorded does not undo the
        // alert: its rows are kept without it and it is not tried again.
        try {
          events.Fire(db);
        } catch (const notify::NotRecorded& e) {
          unrecorded = e;
        }
        cut::Point("alert.events_written");
      });
    } catch (const std::exception& e) {
      // A batch of resolutions only is left for the next run, as a failed
      // resolution is; one that opens alerts ends the run.
      if (!opening.empty()) throw AppError("db_error", "insert_failed", e.what());
      continue;
    }
    cut::Point("alert.batch_committed");
    if (unrecorded) notify::WarnNotRecorded(*unrecorded);
    for (std::size_t i = from; i < to; ++i) {
      if (!changes[i].done) continue;
      ++(changes[i].opens ? ev.opened : ev.resolved);
    }
  }
  return ev;
}

}  // namespace fleet
