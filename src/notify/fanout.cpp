#include "notify/fanout.hpp"

#include <vector>

#include "core/secret/secret.hpp"

namespace notify {

namespace {

constexpr int perAddressDailyEmails = 20;
constexpr int64_t perAccountDailyDeliveries = 300;

// Substring tests on stored JSON compare bytes: LIKE would read "_" and "%"
// as wildcards, and the column's collation would fold case.
constexpr const char* subscribed = "LOCATE(CAST(? AS BINARY), CAST(event_types AS BINARY)) > 0";

std::string quotedType(std::string_view eventType) { return "\"" + std::string(eventType) + "\""; }

struct Target {
  std::string id;
  std::optional<std::string> email, url;
};

struct Job {
  std::string webhookID;
  const char* channel;
};

std::vector<Target> targets(std::vector<store::Row> rows) {
  std::vector<Target> out;
  for (auto& r : rows) out.push_back({r.Str("id"), r.OptStr("email"), r.OptStr("url")});
  return out;
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

json paramsObject(json params) { return params.is_object() ? std::move(params) : json::object(); }

void queue(store::Db& db, const std::vector<Job>& jobs, std::string_view eventType, const std::string& payload) {
  for (const Job& j : jobs)
    db.Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES (?, ?, ?, ?, ?)",
            {secret::NewUUID(), j.webhookID, j.channel, eventType, payload});
}

}  // namespace

std::string Payload(std::string_view eventType, const json& params) {
  json p = json::object();
  p["event"] = std::string(eventType);
  p["params"] = paramsObject(params);
  return text::Canonical(p);
}

bool alreadyFired(store::Db& db, std::string_view eventType, std::string_view key, std::chrono::seconds window) {
  // The key as the params encoder writes it, so both sides agree byte for byte.
  std::string needle = "\"key\":" + text::Canonical(json(std::string(key)));
  auto row = db.QueryRow(
      "SELECT COUNT(*) AS n FROM notifications WHERE type = ? AND created_at > NOW() - INTERVAL ? SECOND"
      " AND LOCATE(CAST(? AS BINARY), CAST(params AS BINARY)) > 0",
      {eventType, static_cast<long long>(window.count()), needle});
  return row && row->Int("n") > 0;
}

void FireAdmins(store::Db& db, std::string_view eventType, std::string_view severity, json params,
                std::string_view link, std::chrono::seconds window, std::string_view key) {
  params = paramsObject(std::move(params));
  if (!key.empty()) {
    params["key"] = std::string(key);
    if (alreadyFired(db, eventType, key, window)) return;
  }
  auto users = db.Query("SELECT username FROM users WHERE state = 'enable'");
  std::string encoded = text::Canonical(params);
  store::Param linkParam = link.empty() ? store::Param(nullptr) : store::Param(link);
  for (const auto& u : users)
    db.Exec(
        "INSERT INTO notifications (id, panel, username, type, severity, params, link)"
        " VALUES (?, 'admin', ?, ?, ?, ?, ?)",
        {secret::NewUUID(), u.Str("username"), eventType, severity, encoded, linkParam});
  FanoutWebhooks(db, eventType, params);
}

void FanoutWebhooks(store::Db& db, std::string_view eventType, const json& params) {
  auto dests = targets(db.Query(std::string("SELECT id, email, url FROM webhooks WHERE state = 'enable'"
                                            " AND account_id IS NULL AND ") +
                                    subscribed + " ORDER BY created_at, id",
                                {quotedType(eventType)}));
  if (dests.empty()) return;
  std::vector<Job> jobs;
  for (const auto& d : dests) {
    if (present(d.url)) jobs.push_back({d.id, "http"});
    if (present(d.email)) jobs.push_back({d.id, "email"});
  }
  queue(db, jobs, eventType, Payload(eventType, params));
}

void FireAccount(store::Db& db, std::string_view accountID, std::string_view eventType, const json& params) {
  auto dests = targets(db.Query(std::string("SELECT id, email, url FROM webhooks WHERE account_id = ?"
                                            " AND state = 'enable' AND ") +
                                    subscribed + " ORDER BY created_at, id",
                                {accountID, quotedType(eventType)}));
  std::vector<Job> jobs;
  for (const auto& d : dests) {
    if (present(d.url)) jobs.push_back({d.id, "http"});
    if (!present(d.email)) continue;
    int64_t sent = 0;
    try {
      auto row = db.QueryRow(
          "SELECT COUNT(*) AS n FROM webhook_deliveries d JOIN webhooks w ON w.id = d.webhook_id"
          " WHERE w.account_id = ? AND w.email = ? AND d.channel = 'email'"
          " AND d.created_at > NOW() - INTERVAL 1 DAY",
          {accountID, *d.email});
      if (row) sent = row->Int("n");
    } catch (const store::DbError&) {
      sent = 0;  // a count that cannot be read does not hold the event back
    }
    if (sent < perAddressDailyEmails) jobs.push_back({d.id, "email"});
  }
  if (jobs.empty()) return;

  // Add first, check afterwards: concurrent callers can then never leave the
  // day's count above the ceiling.
  auto day = db.QueryRow("SELECT CURDATE() AS today")->Str("today");
  long long n = static_cast<long long>(jobs.size());
  db.Exec("INSERT INTO account_delivery_log (account_id, day, n) VALUES (?, ?, ?)"
          " ON DUPLICATE KEY UPDATE n = n + VALUES(n)",
          {accountID, day, n});
  auto total = db.QueryRow("SELECT n FROM account_delivery_log WHERE account_id = ? AND day = ?", {accountID, day});
  if (!total || total->Int("n") > perAccountDailyDeliveries) {
    try {
      db.Exec("UPDATE account_delivery_log SET n = n - ? WHERE account_id = ? AND day = ?", {n, accountID, day});
    } catch (const store::DbError&) {
    }
    return;
  }
  queue(db, jobs, eventType, Payload(eventType, params));
}

}  // namespace notify
