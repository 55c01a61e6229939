#include "webhook/destinations.hpp"

#include <algorithm>

#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "notify/fanout.hpp"

namespace webhook {

namespace {

std::string knownJoined() {
  std::string s;
  for (auto t : notify::AllTypes) s += (s.empty() ? "" : ", ") + std::string(t);
  return s;
}

store::Param nullable(const std::string& s) { return s.empty() ? store::Param(nullptr) : store::Param(s); }

AppError duplicateOr(const std::exception& e) {
  if (auto* d = dynamic_cast<const store::DbError*>(&e); d && store::IsDuplicate(*d))
    return {"conflict", "webhook_already_exists", "a webhook with this name already exists"};
  return DbError("insert_failed", e);
}

AppError notFound() { return NotFound("webhook_not_found", "no webhook with this id"); }

text::json timeJSON(const std::optional<store::Time>& t) {
  return t ? text::json(text::RFC3339(*t)) : text::json(nullptr);
}

// The stored event types as a list of names; null when the text is not a
// JSON list of texts (an object, a number, a list holding anything else).
text::json eventTypesOf(const std::string& stored) {
  text::json types = text::ParseJSON(stored);
  if (types.is_discarded() || !types.is_array()) return nullptr;
  for (const auto& t : types)
    if (!t.is_string()) return nullptr;
  return types;
}

}  // namespace

std::string knownTypesList() {
  std::string s = "[";
  for (auto t : notify::AllTypes) s += (s.size() > 1 ? " " : "") + std::string(t);
  return s + "]";
}

EventTypes webhookEventTypes(std::string_view csv) {
  std::vector<std::string> names;
  while (true) {
    auto comma = csv.find(',');
    std::string piece(text::TrimSpace(csv.substr(0, comma)));
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
      if (std::find(notify::AllTypes.begin(), notify::AllTypes.end(), piece) == notify::AllTypes.end())
        return {"", "unknown event type " + text::Quote(piece) + " (known: " + knownJoined() + ")"};
      names.push_back(piece);
    }
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  if (names.empty()) return {"", "at least one event type is required (known: " + knownJoined() + ")"};
  return {text::Canonical(text::json(names)), std::nullopt};
}

Problem webhookChannel(std::string_view email, std::string_view url, std::string_view method,
                       std::string_view header1Key, std::string_view header1Value, std::string_view header2Key,
                       std::string_view header2Value, bool strict) {
  if (!email.empty())
    if (Problem p = ValidEmail(email)) return p;
  if (email.empty() && url.empty()) return "give an e-mail address and/or a URL";
  if (!url.empty())
    if (Problem p = strict ? ValidURLStrict(url) : ValidURL(url)) return p;
  if (method != "GET" && method != "POST") return "the method must be GET or POST";
  for (auto [k, v] : {std::pair{header1Key, header1Value}, std::pair{header2Key, header2Value}}) {
    if (Problem p = ValidHeader(k, v)) return p;
    if (k.empty() && !v.empty()) return "a header value without a header name";
  }
  return std::nullopt;
}

void checkChannel(const Destination& d, bool strict) {
  if (Problem p = webhookChannel(d.email, d.url, d.method, d.header1Key, d.header1Value, d.header2Key, d.header2Value,
                                 strict))
    throw ValidationError("invalid_channel", *p);
}

std::string checkNameAndTypes(std::string_view name, std::string_view eventTypes) {
  if (name.empty() || name.size() > 100)
    throw ValidationError("name_required", "--name is required (100 characters at most)");
  EventTypes types = webhookEventTypes(eventTypes);
  if (types.error) throw ValidationError("invalid_event_types", *types.error);
  return types.json;
}

std::string insertDestination(store::Db& db, const Destination& d) {
  std::string id = secret::NewUUID();
  try {
    db.Exec("INSERT INTO webhooks (id, name, event_types, email, url, http_method, header1_key, header1_value,"
            " header2_key, header2_value, account_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, d.name, d.eventTypes, nullable(d.email), nullable(d.url), d.method, nullable(d.header1Key),
             nullable(d.header1Value), nullable(d.header2Key), nullable(d.header2Value), nullable(d.accountId)});
  } catch (const std::exception& e) {
    throw duplicateOr(e);
  }
  return id;
}

std::string updateDestination(store::Db& db, std::string_view id, const Changes& c) {
  Destination d;
  // The fields not given are those stored when this writes: the row is read
  // with a lock to the write, so two updates of different fields both stand.
  try {
    store::InTransaction(db, [&] {
      std::optional<store::Row> r;
      try {
        r = db.QueryRow("SELECT name, event_types, email, url, http_method, header1_key, header1_value, header2_key,"
                        " header2_value FROM webhooks WHERE id = ? FOR UPDATE",
                        {id});
      } catch (const std::exception& e) {
        throw DbError("query_failed", e);
      }
      if (!r) throw notFound();
      d = Destination{r->Str(0), r->Str(1), r->Str(2), r->Str(3), r->Str(4),
                      r->Str(5), r->Str(6), r->Str(7), r->Str(8), ""};
      if (c.name) {
        if (c.name->empty() || c.name->size() > 100)
          throw ValidationError("name_required", "--name cannot be empty (100 characters at most)");
        d.name = *c.name;
      }
      if (c.eventTypes) {
        EventTypes types = webhookEventTypes(*c.eventTypes);
        if (types.error) throw ValidationError("invalid_event_types", *types.error);
        d.eventTypes = types.json;
      }
      if (c.email) d.email = *c.email;
      if (c.header1Key) d.header1Key = *c.header1Key;
      if (c.header2Key) d.header2Key = *c.header2Key;
      if (c.url) {
        // Credentials meant for one endpoint are not handed to another.
        if (*c.url != d.url && !c.headerValues) d.header1Value.clear(), d.header2Value.clear();
        d.url = *c.url;
      }
      if (c.method) d.method = *c.method;
      if (c.headerValues) d.header1Value = c.headerValues->first, d.header2Value = c.headerValues->second;
      checkChannel(d);
      try {
        db.Exec("UPDATE webhooks SET name = ?, event_types = ?, email = ?, url = ?, http_method = ?, header1_key = ?,"
                " header1_value = ?, header2_key = ?, header2_value = ? WHERE id = ?",
                {d.name, d.eventTypes, nullable(d.email), nullable(d.url), d.method, nullable(d.header1Key),
                 nullable(d.header1Value), nullable(d.header2Key), nullable(d.header2Value), id});
      } catch (const std::exception& e) {
        throw duplicateOr(e);
      }
    });
  } catch (const store::TxError& e) {
    throw DbError("update_failed", e);
  }
  return d.name;
}

std::vector<text::json> listDestinations(store::Db& db) {
  std::vector<text::json> items;
  try {
    for (const auto& r : db.Query("SELECT id, name, event_types, email, url, http_method, header1_key, header2_key,"
                                  " state, created_at FROM webhooks ORDER BY created_at, name")) {
      text::json types = eventTypesOf(r.Str(2));
      items.push_back(text::json{{"id", r.Str(0)},
                                 {"name", r.Str(1)},
                                 {"event_types", types},
                                 {"email", r.Str(3)},
                                 {"url", r.Str(4)},
                                 {"http_method", r.Str(5)},
                                 {"header1_key", r.Str(6)},
                                 {"header2_key", r.Str(7)},
                                 {"state", r.Str(8)},
                                 {"created_at", timeJSON(r.OptTime(9))}});
    }
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  return items;
}

std::string webhookSetState(store::Db& db, std::string_view id, std::string_view action) {
  std::optional<store::Row> r;
  try {
    r = db.QueryRow("SELECT name FROM webhooks WHERE id = ?", {id});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  if (!r) throw notFound();
  try {
    if (action == "delete")
      db.Exec("DELETE FROM webhooks WHERE id = ?", {id});
    else
      db.Exec("UPDATE webhooks SET state = ? WHERE id = ?", {action, id});
  } catch (const std::exception& e) {
    throw DbError("update_failed", e);
  }
  return r->Str(0);
}

std::vector<text::json> listDeliveries(store::Db& db, std::string_view id) {
  std::vector<text::json> items;
  try {
    for (const auto& r : db.Query("SELECT id, channel, event_type, status, attempts, last_error, response_code,"
                                  " created_at FROM webhook_deliveries WHERE webhook_id = ?"
                                  " ORDER BY created_at DESC, id LIMIT 30",
                                  {id}))
      items.push_back(text::json{{"id", r.Str(0)},
                                 {"channel", r.Str(1)},
                                 {"event_type", r.Str(2)},
                                 {"status", r.Str(3)},
                                 {"attempts", r.Int(4)},
                                 {"last_error", r.Str(5)},
                                 {"response_code", r.Int(6)},
                                 {"created_at", timeJSON(r.OptTime(7))}});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  return items;
}

}  // namespace webhook
