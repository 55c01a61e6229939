#include "notify/fanout.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/cut/cut.hpp"
#include "core/secret/secret.hpp"

namespace notify {

namespace {

constexpr int perAddressDailyEmails = 20;
constexpr int64_t perAccountDailyDeliveries = 300;
// The named lock of the notifications raised once (by their key).
constexpr const char* onceLock = "tavrion-notify-once";
constexpr int onceLockSeconds = 10;
// The rows of one multi-row statement and the values of one IN list: under
// the server's threshold (1000) at which it turns such a list into a table.
constexpr std::size_t perStatement = 500;

std::string quotedType(std::string_view eventType) { return "\"" + std::string(eventType) + "\""; }

// The destinations' test of their subscription, `event_types` holding the
// type between double quotes, made on the bytes as LOCATE on binary text
// makes it: LIKE would read "_" and "%" as wildcards, and the column's
// collation would fold case.
bool subscribedTo(const std::string& eventTypes, std::string_view eventType) {
  return eventTypes.find(quotedType(eventType)) != std::string::npos;
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

json paramsObject(json params) { return params.is_object() ? std::move(params) : json::object(); }

// [from, to) runs of `n` items, each adding `weight(i)` rows, at most
// `perStatement` rows a run unless one item alone weighs more.
template <class Weight, class Run>
void inRuns(std::size_t n, Weight weight, Run run) {
  for (std::size_t from = 0; from < n;) {
    std::size_t to = from, rows = 0;
    while (to < n && (to == from || rows + weight(to) <= perStatement)) rows += weight(to++);
    run(from, to, rows);
    from = to;
  }
}

template <class T, class Run>
void inChunks(const std::vector<T>& items, Run run) {
  inRuns(items.size(), [](std::size_t) { return std::size_t(1); },
         [&](std::size_t from, std::size_t to, std::size_t) {
           run(store::Params(items.begin() + static_cast<std::ptrdiff_t>(from),
                             items.begin() + static_cast<std::ptrdiff_t>(to)));
         });
}

struct Delivery {
  std::string webhookID;
  const char* channel;
  std::string_view eventType;
  const std::string* payload;
};

void queue(store::Db& db, const std::vector<Delivery>& all) {
  inRuns(all.size(), [](std::size_t) { return std::size_t(1); }, [&](std::size_t from, std::size_t to, std::size_t n) {
    store::Params values;
    values.reserve(n * 5);
    for (std::size_t i = from; i < to; ++i) {
      const Delivery& d = all[i];
      values.insert(values.end(), {secret::NewUUID(), d.webhookID, d.channel, d.eventType, *d.payload});
    }
    db.Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES " +
                store::Repeated("(?, ?, ?, ?, ?)", n),
            values);
  });
}

// One event for the administrators' destinations: its type and its params
// as stored (the key included).
struct AdminDelivery {
  std::string_view type;
  const json* params;
};

void queueAdmins(store::Db& db, const std::vector<AdminDelivery>& events) {
  struct Target {
    std::string id;
    bool http, email;
  };
  // The destinations of each type, read once.
  std::map<std::string_view, std::vector<Target>> byType;
  for (const AdminDelivery& e : events) {
    auto [it, fresh] = byType.try_emplace(e.type);
    if (!fresh) continue;
    std::vector<Target> targets;
    for (const store::Row& r : db.Query("SELECT id, email, url FROM webhooks WHERE state = 'enable'"
                                        " AND account_id IS NULL AND LOCATE(CAST(? AS BINARY), "
                                        "CAST(event_types AS BINARY)) > 0 ORDER BY created_at, id",
                                        {quotedType(e.type)}))
      targets.push_back({r.Str("id"), present(r.OptStr("url")), present(r.OptStr("email"))});
    it->second = std::move(targets);
  }
  std::vector<std::string> payloads;
  payloads.reserve(events.size());
  std::vector<Delivery> all;
  for (const AdminDelivery& e : events) {
    const auto& targets = byType[e.type];
    if (targets.empty()) continue;
    const std::string& payload = payloads.emplace_back(Payload(e.type, *e.params));
    for (const Target& t : targets) {
      if (t.http) all.push_back({t.id, "http", e.type, &payload});
      if (t.email) all.push_back({t.id, "email", e.type, &payload});
    }
  }
  queue(db, all);
}

std::string canonicalKey(std::string_view key) { return text::Canonical(json(std::string(key))); }

// Which of these keys, each in its JSON form, the params of an inbox entry
// of this type noted within `window` hold after "key":. One read serves
// them all: the entries holding "key": and the beginning the keys share,
// each entry then searched for every key it holds, exactly as a search for
// each key's own text would find it.
std::set<std::string> firedKeys(store::Db& db, std::string_view eventType, std::chrono::seconds window,
                                const std::vector<std::string>& keys) {
  std::set<std::string> wanted(keys.begin(), keys.end()), found;
  if (wanted.empty()) return found;
  std::string shared = *wanted.begin();
  for (const std::string& k : wanted) {
    std::size_t n = 0;
    while (n < shared.size() && n < k.size() && shared[n] == k[n]) ++n;
    shared.resize(n);
  }
  static constexpr std::string_view mark = "\"key\":";
  for (const store::Row& r :
       db.Query("SELECT params FROM notifications WHERE type = ? AND created_at > NOW() - INTERVAL ? SECOND"
                " AND LOCATE(CAST(? AS BINARY), CAST(params AS BINARY)) > 0",
                {eventType, static_cast<long long>(window.count()), std::string(mark) + shared})) {
    const std::string params = r.Str(0);
    for (std::size_t at = params.find(mark); at != std::string::npos; at = params.find(mark, at + 1)) {
      // The JSON string after the mark, to its first quote not escaped.
      std::size_t start = at + mark.size(), end = start + 1;
      if (start >= params.size() || params[start] != '"') continue;
      while (end < params.size() && params[end] != '"') end += params[end] == '\\' ? 2 : 1;
      if (end >= params.size()) break;
      std::string literal = params.substr(start, end + 1 - start);
      if (wanted.count(literal)) found.insert(std::move(literal));
    }
  }
  return found;
}

// Whether these events need the named lock of keyed events: a key that
// this batch tests against the inbox.
bool testsKeys(const std::vector<Batch::AdminEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const Batch::AdminEvent& e) { return !e.key.empty() && !e.lookedUp; });
}

// Two runs raising one event (the day's report, a failed backup) would each
// find the other's entries missing and both write theirs: the test and the
// inbox rows written after it are made under a named lock, held until they
// are committed, one run after the other.
std::unique_ptr<store::NamedLock> takeOnce(store::Db& db) {
  auto once = std::make_unique<store::NamedLock>(db, onceLock, onceLockSeconds);
  if (!once->Held()) throw store::DbError(0, "another run raising the same notifications held them too long");
  return once;
}

void fireAdmins(store::Db& db, const std::vector<Batch::AdminEvent>& events) {
  if (events.empty()) return;
  struct Prepared {
    const Batch::AdminEvent* event;
    json params;
    std::string key;  // in its JSON form; empty without one
    bool keep = true;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(events.size());
  for (const Batch::AdminEvent& e : events) {
    Prepared p{&e, paramsObject(e.params), "", true};
    if (!e.key.empty()) {
      p.params["key"] = e.key;
      p.key = canonicalKey(e.key);
    }
    prepared.push_back(std::move(p));
  }

  // The duplicate test, one read for each type and window, under the lock
  // the batch holds (testsKeys). Its failure stops the batch.
  std::map<std::pair<std::string_view, long long>, std::vector<Prepared*>> keyed;
  for (Prepared& p : prepared)
    if (!p.key.empty() && !p.event->lookedUp)
      keyed[{p.event->type, static_cast<long long>(p.event->window.count())}].push_back(&p);
  for (auto& [group, members] : keyed) {
    std::vector<std::string> keys;
    for (const Prepared* p : members) keys.push_back(p->key);
    std::set<std::string> fired = firedKeys(db, group.first, std::chrono::seconds(group.second), keys);
    for (Prepared* p : members)
      if (fired.count(p->key)) p->keep = false;
  }

  std::vector<std::string> users;
  for (const store::Row& r : db.Query("SELECT username FROM users WHERE state = 'enable'")) users.push_back(r.Str(0));
  // An event repeated inside the batch finds the inbox entries of its first
  // raising, when it wrote any and the window reaches back to it.
  if (!users.empty()) {
    std::set<std::pair<std::string_view, std::string_view>> noted;
    for (Prepared& p : prepared)
      if (p.keep && !p.key.empty() && p.event->window.count() > 0 && !noted.insert({p.event->type, p.key}).second)
        p.keep = false;
  }

  std::vector<Prepared*> kept;
  for (Prepared& p : prepared)
    if (p.keep) kept.push_back(&p);
  if (!users.empty()) {
    inRuns(kept.size(), [&](std::size_t) { return users.size(); }, [&](std::size_t from, std::size_t to, std::size_t n) {
      store::Params values;
      values.reserve(n * 6);
      for (std::size_t i = from; i < to; ++i) {
        const Prepared& p = *kept[i];
        std::string encoded = text::Canonical(p.params);
        store::Param link = p.event->link.empty() ? store::Param(nullptr) : store::Param(p.event->link);
        for (const std::string& u : users)
          values.insert(values.end(), {secret::NewUUID(), u, p.event->type, p.event->severity, encoded, link});
      }
      db.Exec("INSERT INTO notifications (id, panel, username, type, severity, params, link) VALUES " +
                  store::Repeated("(?, 'admin', ?, ?, ?, ?, ?)", n),
              values);
    });
  }
  // The inbox entries are written and the deliveries not yet: apart, a cut
  // here would leave events that the duplicate test takes for raised and
  // whose destinations never hear of them.
  cut::Point("notify.inbox_written");
  std::vector<AdminDelivery> deliveries;
  for (const Prepared* p : kept) deliveries.push_back({p->event->type, &p->params});
  queueAdmins(db, deliveries);
}

struct AccountTarget {
  std::string id, eventTypes;
  std::optional<std::string> email, url;
};

struct Plan {
  std::vector<std::vector<std::pair<const AccountTarget*, const char*>>> jobs;  // per event
  std::vector<bool> accepted;                                                    // per event
  std::map<std::string, int64_t> total;  // the jobs of the accepted events, per account
};

// The jobs of each event in order, as one call after another would find
// them: an address takes no e-mail once it has 20 of the last day, counting
// those queued by the events before. With `before` (each account's day
// count before the batch) an event whose jobs would take its account past
// the ceiling is left out whole; without it every event is taken.
Plan plan(const std::vector<Batch::AccountEvent>& events,
          const std::map<std::string, std::vector<AccountTarget>>& targets, std::map<std::string, int64_t> sent,
          const std::map<std::string, std::vector<std::string>>& sameAddress,
          const std::map<std::string, int64_t>* before) {
  Plan out;
  std::map<std::string, int64_t> day;
  if (before) day = *before;
  for (const Batch::AccountEvent& e : events) {
    auto& jobs = out.jobs.emplace_back();
    auto it = targets.find(e.account);
    if (it != targets.end())
      for (const AccountTarget& t : it->second) {
        if (!subscribedTo(t.eventTypes, e.type)) continue;
        if (present(t.url)) jobs.push_back({&t, "http"});
        if (present(t.email) && sent[t.id] < perAddressDailyEmails) jobs.push_back({&t, "email"});
      }
    const auto n = static_cast<int64_t>(jobs.size());
    bool accept = n > 0 && (!before || day[e.account] + n <= perAccountDailyDeliveries);
    out.accepted.push_back(accept);
    if (!accept) continue;
    day[e.account] += n;
    out.total[e.account] += n;
    for (const auto& [t, channel] : jobs) {
      if (std::string_view(channel) != "email") continue;
      auto same = sameAddress.find(t->id);
      if (same == sameAddress.end()) ++sent[t->id];
      else
        for (const std::string& id : same->second) ++sent[id];
    }
  }
  return out;
}

void fireAccounts(store::Db& db, const std::vector<Batch::AccountEvent>& events) {
  if (events.empty()) return;
  std::map<std::string, int> eventsOf;
  std::map<std::string, std::set<std::string_view>> typesOf;
  for (const Batch::AccountEvent& e : events) {
    ++eventsOf[e.account];
    typesOf[e.account].insert(e.type);
  }
  std::vector<std::string> accounts;
  for (const auto& [a, _] : eventsOf) accounts.push_back(a);

  std::map<std::string, std::vector<AccountTarget>> targets;
  inChunks(accounts, [&](const store::Params& ids) {
    for (const store::Row& r : db.Query("SELECT id, email, url, account_id, event_types FROM webhooks"
                                        " WHERE state = 'enable' AND account_id IN (" +
                                            store::Repeated("?", ids.size()) + ") ORDER BY created_at, id",
                                        ids))
      targets[r.Str("account_id")].push_back({r.Str("id"), r.Str("event_types"), r.OptStr("email"), r.OptStr("url")});
  });

  // The e-mails of the last day to each address that an event may mail,
  // counted over every destination of the account with that address.
  std::vector<std::string> mailable;
  std::vector<std::string> repeated;  // of accounts with more than one event
  for (const auto& [account, list] : targets) {
    const auto& types = typesOf[account];
    for (const AccountTarget& t : list) {
      if (!present(t.email)) continue;
      bool wanted = std::any_of(types.begin(), types.end(),
                                [&](std::string_view type) { return subscribedTo(t.eventTypes, type); });
      if (!wanted) continue;
      mailable.push_back(t.id);
      if (eventsOf[account] > 1) repeated.push_back(t.id);
    }
  }
  std::map<std::string, int64_t> sent;
  try {
    inChunks(mailable, [&](const store::Params& ids) {
      for (const store::Row& r : db.Query(
               "SELECT d.id, COUNT(*) FROM webhooks d JOIN webhooks w ON w.account_id = d.account_id AND w.email = d.email"
               " JOIN webhook_deliveries x ON x.webhook_id = w.id WHERE d.id IN (" +
                   store::Repeated("?", ids.size()) +
                   ") AND x.channel = 'email' AND x.created_at > NOW() - INTERVAL 1 DAY GROUP BY d.id",
               ids))
        sent[r.Str(0)] = r.Int(1);
    });
  } catch (const store::DbError&) {
    sent.clear();  // a count that cannot be read does not hold the events back
  }
  // Addresses equal as the database compares them: an e-mail queued to one
  // counts for the later events of every destination with that address.
  std::map<std::string, std::vector<std::string>> sameAddress;
  try {
    std::set<std::string> wanted(repeated.begin(), repeated.end());
    inChunks(repeated, [&](const store::Params& ids) {
      for (const store::Row& r : db.Query("SELECT a.id, b.id FROM webhooks a JOIN webhooks b ON b.account_id = "
                                          "a.account_id AND b.email = a.email WHERE a.id IN (" +
                                              store::Repeated("?", ids.size()) + ")",
                                          ids))
        if (wanted.count(r.Str(1))) sameAddress[r.Str(0)].push_back(r.Str(1));
    });
  } catch (const store::DbError&) {
    sameAddress.clear();
  }

  // Add first, check afterwards: concurrent callers can then never leave the
  // day's count above the ceiling. What is added is what the events would
  // queue if none were left out; once the day's count is known, the events
  // are planned again against it and the difference is given back.
  Plan provisional = plan(events, targets, sent, sameAddress, nullptr);
  if (provisional.total.empty()) return;
  std::string day = db.QueryRow("SELECT CURDATE() AS today")->Str("today");
  std::vector<std::pair<std::string, int64_t>> adds(provisional.total.begin(), provisional.total.end());
  inRuns(adds.size(), [](std::size_t) { return std::size_t(1); }, [&](std::size_t from, std::size_t to, std::size_t n) {
    store::Params values;
    for (std::size_t i = from; i < to; ++i) values.insert(values.end(), {adds[i].first, day, adds[i].second});
    db.Exec("INSERT INTO account_delivery_log (account_id, day, n) VALUES " + store::Repeated("(?, ?, ?)", n) +
                " ON DUPLICATE KEY UPDATE n = n + VALUES(n)",
            values);
  });
  std::vector<std::string> counted;
  for (const auto& [a, _] : adds) counted.push_back(a);
  // An account whose row cannot be read back takes nothing.
  std::map<std::string, int64_t> before;
  for (const auto& [a, n] : adds) before[a] = perAccountDailyDeliveries + 1;
  inChunks(counted, [&](const store::Params& ids) {
    store::Params args{day};
    args.insert(args.end(), ids.begin(), ids.end());
    for (const store::Row& r : db.Query("SELECT account_id, n FROM account_delivery_log WHERE day = ? AND account_id IN (" +
                                            store::Repeated("?", ids.size()) + ")",
                                        args))
      before[r.Str(0)] = r.Int(1) - provisional.total[r.Str(0)];
  });
  Plan exact = plan(events, targets, sent, sameAddress, &before);
  for (const auto& [account, added] : provisional.total) {
    int64_t keep = exact.total.count(account) ? exact.total.at(account) : 0;
    if (keep == added) continue;
    try {
      db.Exec("UPDATE account_delivery_log SET n = n + ? WHERE account_id = ? AND day = ?",
              {keep - added, account, day});
    } catch (const store::DbError&) {
      // The count stays higher than what was queued: the ceiling comes
      // sooner that day, never later.
    }
  }

  std::vector<std::string> payloads;
  payloads.reserve(events.size());
  std::vector<Delivery> all;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!exact.accepted[i]) continue;
    const std::string& payload = payloads.emplace_back(Payload(events[i].type, events[i].params));
    for (const auto& [t, channel] : exact.jobs[i]) all.push_back({t->id, channel, events[i].type, &payload});
  }
  queue(db, all);
}

// A failure of a raising as the caller sees it once nothing of it is left.
NotRecorded notRecorded(const std::exception& e) {
  const auto* d = dynamic_cast<const store::DbError*>(&e);
  return NotRecorded(d ? d->Number : 0, e.what());
}

}  // namespace

std::string Payload(std::string_view eventType, const json& params) {
  json p = json::object();
  p["event"] = std::string(eventType);
  p["params"] = paramsObject(params);
  return text::Canonical(p);
}

std::set<std::string> FiredKeys(store::Db& db, std::string_view eventType, std::chrono::seconds window,
                                const std::vector<std::string>& keys) {
  std::map<std::string, std::string> byForm;  // the JSON form of each key, to the key
  std::vector<std::string> forms;
  for (const std::string& k : keys) {
    std::string form = canonicalKey(k);
    if (byForm.emplace(form, k).second) forms.push_back(std::move(form));
  }
  std::set<std::string> out;
  for (const std::string& form : firedKeys(db, eventType, window, forms)) out.insert(byForm.at(form));
  return out;
}

bool alreadyFired(store::Db& db, std::string_view eventType, std::string_view key, std::chrono::seconds window) {
  std::string k = canonicalKey(key);
  return firedKeys(db, eventType, window, {k}).count(k) > 0;
}

void WarnNotRecorded(const std::exception& e) {
  std::fprintf(stderr, "warning: could not record the notifications: %s\n", e.what());
}

Batch::Batch() = default;
Batch::~Batch() = default;
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;

void Batch::Admins(std::string_view eventType, std::string_view severity, json params, std::string_view link,
                   std::chrono::seconds window, std::string_view key) {
  admins_.push_back({std::string(eventType), std::string(severity), std::string(link), std::string(key),
                     std::move(params), window, false});
}

void Batch::AdminsLookedUp(std::string_view eventType, std::string_view severity, json params, std::string_view link,
                           std::chrono::seconds window, std::string_view key) {
  admins_.push_back({std::string(eventType), std::string(severity), std::string(link), std::string(key),
                     std::move(params), window, true});
}

void Batch::Account(std::string_view accountID, std::string_view eventType, json params) {
  accounts_.push_back({std::string(accountID), std::string(eventType), std::move(params)});
}

void Batch::Fire(store::Db& db) {
  if (empty()) return;
  auto body = [&] {
    fireAdmins(db, admins_);
    fireAccounts(db, accounts_);
  };
  if (db.InTx()) {
    // Part of the caller's change: undone alone when it fails, so that the
    // caller's rows may still stand where its rule says so.
    db.Simple("SAVEPOINT notify_batch");
    try {
      if (!once_ && testsKeys(admins_)) once_ = takeOnce(db);
      body();
    } catch (const std::exception& e) {
      std::exception_ptr failure = std::current_exception();
      try {
        db.Simple("ROLLBACK TO SAVEPOINT notify_batch");
      } catch (const std::exception&) {
        // The transaction itself is gone: the caller's part too.
        std::rethrow_exception(failure);
      }
      throw notRecorded(e);
    }
    return;
  }
  try {
    // The lock before the transaction: the duplicate test then reads what
    // the raiser before committed.
    if (!once_ && testsKeys(admins_)) once_ = takeOnce(db);
    store::InTransaction(db, body);
  } catch (const std::exception& e) {
    once_.reset();
    throw notRecorded(e);
  }
  once_.reset();
}

void FireAdmins(store::Db& db, std::string_view eventType, std::string_view severity, json params,
                std::string_view link, std::chrono::seconds window, std::string_view key) {
  Batch b;
  b.Admins(eventType, severity, std::move(params), link, window, key);
  b.Fire(db);
}

void FanoutWebhooks(store::Db& db, std::string_view eventType, const json& params) {
  queueAdmins(db, {{eventType, &params}});
}

void FireAccount(store::Db& db, std::string_view accountID, std::string_view eventType, const json& params) {
  Batch b;
  b.Account(accountID, eventType, params);
  b.Fire(db);
}

}  // namespace notify
