#include "webhook/queue.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "core/text/text.hpp"

namespace webhook {

Senders realSenders(const Options& opts) {
  return {[opts](std::string_view ev, const json& p, const Target& t) { return sendHTTP(ev, p, t, opts); },
          [opts](store::Db& db, std::string_view to, std::string_view ev, const json& p) {
            return sendEmail(db, to, ev, p, opts);
          }};
}

std::string lastErrorText(std::string_view failure, std::size_t max) {
  // Remote replies may hold any bytes; the column takes only valid UTF-8.
  std::string s = text::ValidUTF8(failure);
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  s.resize(cut);
  return s;
}

HTTPResult attempt(store::Db& db, const Delivery& d, const Senders& send) {
  std::optional<store::Row> r;
  try {
    r = db.QueryRow(
        "SELECT url, http_method, header1_key, header1_value, header2_key, header2_value, email,"
        " account_id IS NOT NULL, state FROM webhooks WHERE id = ?",
        {d.webhookID});
  } catch (const std::exception& e) {
    return {0, std::string("loading the webhook: ") + e.what()};
  }
  if (!r) return {0, "loading the webhook: no webhook with this id"};
  Target t{r->Str(0), r->Str(1), r->Bool(7), r->Str(8), r->OptStr(2), r->OptStr(3), r->OptStr(4), r->OptStr(5),
           r->OptStr(6)};
  if (t.state != "enable") return {0, errDisabled};

  std::string eventType;
  json params;
  try {
    json p = text::ParseJSONOrThrow(d.payload);
    if (!p.is_object() || !p.contains("event") || !p["event"].is_string())
      throw std::runtime_error("the member \"event\" is not a text");
    eventType = p["event"].get<std::string>();
    params = p.contains("params") ? p["params"] : json::object();
    if (params.is_null()) params = json::object();
    if (!params.is_object()) throw std::runtime_error("the member \"params\" is not an object");
  } catch (const std::exception& e) {
    return {0, std::string("decoding the payload: ") + e.what()};
  }

  if (d.channel == "email") return {0, send.email(db, t.email.value_or(""), eventType, params)};
  return send.http(eventType, params, t);
}

int process(store::Db& db, const Delivery& d, const Senders& send) {
  HTTPResult res = attempt(db, d, send);
  store::Param code = res.status ? store::Param(res.status) : store::Param(nullptr);
  if (!res.failure) {
    db.Exec("UPDATE webhook_deliveries SET status = 'delivered', attempts = ?, response_code = ?, last_error = NULL"
            " WHERE id = ?",
            {d.attempts + 1, code, d.id});
    return 1;
  }
  std::string err = lastErrorText(*res.failure);
  if (d.attempts >= static_cast<int>(backoffSeconds.size()) || *res.failure == errDisabled) {
    db.Exec("UPDATE webhook_deliveries SET status = 'failed', attempts = ?, last_error = ?, response_code = ?"
            " WHERE id = ?",
            {d.attempts + 1, err, code, d.id});
    return -1;
  }
  db.Exec("UPDATE webhook_deliveries SET attempts = ?, next_attempt_at = NOW() + INTERVAL ? SECOND,"
          " last_error = ?, response_code = ? WHERE id = ?",
          {d.attempts + 1, backoffSeconds[static_cast<std::size_t>(d.attempts)], err, code, d.id});
  return 0;
}

RunResult DeliverPending(store::Db& db, const Connector& connect, const Senders& send) {
  RunResult out;
  store::Db* lockDb = &db;
  // The lock belongs to this connection: it is released on it at the end,
  // and by the server if the process dies.
  try {
    auto row = lockDb->QueryRow("SELECT GET_LOCK(?, 0)", {deliverLock});
    if (!row || row->IsNull(0)) {
      out.error = "the delivery lock could not be asked for";
      return out;
    }
    if (row->Int(0) != 1) return out;
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  struct Release {
    store::Db& db;
    ~Release() {
      try {
        db.Query("SELECT RELEASE_LOCK(?)", {deliverLock});
      } catch (...) {
      }
    }
  } release{*lockDb};

  try {
    lockDb->Exec(
        "DELETE FROM webhook_deliveries WHERE status <> 'pending' AND created_at < NOW() - INTERVAL 30 DAY");
  } catch (const std::exception&) {
    // The clean-up comes again at the next run.
  }

  std::vector<Delivery> due;
  try {
    for (const auto& r : lockDb->Query(
             "SELECT d.id, d.webhook_id, d.channel, d.event_type, d.payload, d.attempts FROM webhook_deliveries d"
             " JOIN webhooks w ON w.id = d.webhook_id WHERE d.status = 'pending' AND d.next_attempt_at <= NOW()"
             " ORDER BY w.account_id IS NOT NULL, d.created_at, d.id LIMIT ?",
             {maxDue}))
      due.push_back({r.Str(0), r.Str(1), r.Str(2), r.Str(3), r.Str(4), static_cast<int>(r.Int(5))});
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }

  // Workers take the deliveries in the order read; each has a connection of
  // its own, opened when it takes its first delivery.
  std::mutex mu;
  std::size_t next = 0;
  auto note = [&](int outcome, const std::string& err) {
    std::lock_guard<std::mutex> g(mu);
    if (!err.empty()) {
      if (out.error.empty()) out.error = err;
    } else if (outcome == 1) {
      out.delivered++;
    } else if (outcome == -1) {
      out.failed++;
    }
  };
  auto work = [&] {
    store::InitThread();
    {
      std::optional<store::Db> own;
      while (true) {
        const Delivery* d;
        {
          std::lock_guard<std::mutex> g(mu);
          if (next == due.size()) break;
          d = &due[next++];
        }
        try {
          if (!own) own.emplace(connect());
          note(process(*own, *d, send), "");
        } catch (const std::exception& e) {
          note(0, e.what());
        }
      }
    }
    store::EndThread();
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < workers && static_cast<std::size_t>(i) < due.size(); i++) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return out;
}

}  // namespace webhook
