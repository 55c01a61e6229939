#include "portal/hooks.hpp"

#include "audit/journal.hpp"
#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "portal/checks.hpp"
#include "portal/failures.hpp"
#include "webhook/destinations.hpp"

namespace portal {

namespace {

std::string storedName(const Session& s, std::string_view name) { return s.username + "." + std::string(name); }

bool sameAddress(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

AppError missing() { return NotFound("webhook_not_found", "no such destination"); }

}  // namespace

void hookCreate(const Connect& connect, const Locked& locked, const auth::Caller& caller, std::string_view token,
                const NewHook& h, const std::function<void()>& answer) {
  if (!patterns::Matches(patterns::portalHookNameRe(), h.name))
    throw ValidationError("invalid_name", "name must be 1-50 characters: letters, digits, dash, underscore");
  // The administrators' channel rules with the strict URL check: a value
  // without a header name is refused rather than kept unused.
  if (webhook::Problem p = webhook::webhookChannel(h.email, h.url, h.method, h.headerKey, h.headerValue, "", "", true))
    throw ValidationError("invalid_channel", *p);
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "hookCreate");
  locked(s.accountId, [&] {
    if (!h.email.empty()) {
      std::string own;
      try {
        if (auto row = db.QueryRow("SELECT email FROM accounts WHERE id = ?", {s.accountId})) own = row->Str(0);
      } catch (const std::exception&) {
      }
      if (own.empty() || !sameAddress(text::TrimSpace(h.email), own))
        throw ValidationError("email_not_yours", "alerts are mailed to the address of your account only");
    }
    int64_t held;
    try {
      held = db.QueryRow("SELECT COUNT(*) FROM webhooks WHERE account_id = ?", {s.accountId})->Int(0);
    } catch (const std::exception& e) {
      throw dbFailure("query_failed", e);
    }
    if (held >= maxDestinations)
      throw AppError("permission_denied", "too_many_destinations",
                     "at most " + std::to_string(maxDestinations) + " destinations");
    webhook::Destination d;
    d.name = storedName(s, h.name);
    d.eventTypes = accountHookEvents;
    d.email = h.email;
    d.url = h.url;
    d.method = h.method;
    d.header1Key = h.headerKey;
    d.header1Value = h.headerValue;
    d.accountId = s.accountId;
    try {
      webhook::insertDestination(db, d);
    } catch (const AppError& e) {
      if (e.Code == "conflict")
        throw AppError("conflict", "webhook_already_exists", "you already have a destination with this name");
      throw;
    }
    audit::record(db, caller, "portal.hookCreate", d.name, "");
    answer();
  });
}

std::vector<text::json> hookList(store::Db& db, const Session& s) {
  std::vector<text::json> items;
  std::size_t prefix = s.username.size() + 1;
  try {
    for (const store::Row& r : db.Query("SELECT name, email, url, http_method, header1_key, header2_key, state"
                                        " FROM webhooks WHERE account_id = ? ORDER BY name",
                                        {s.accountId})) {
      std::string name = r.Str(0);
      items.push_back(text::json{{"name", name.size() >= prefix ? name.substr(prefix) : name},
                                 {"email", r.Str(1)},
                                 {"url", r.Str(2)},
                                 {"method", r.Str(3)},
                                 {"header1", r.Str(4)},
                                 {"header2", r.Str(5)},
                                 {"state", r.Str(6)}});
    }
  } catch (const std::exception& e) {
    throw dbFailure("query_failed", e);
  }
  return items;
}

void hookDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name) {
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "hookDelete");
  std::string stored = storedName(s, name);
  uint64_t removed;
  try {
    // Its queued and past deliveries go with it.
    removed = db.Exec("DELETE FROM webhooks WHERE account_id = ? AND name = BINARY ?", {s.accountId, stored});
  } catch (const std::exception& e) {
    throw dbFailure("delete_failed", e);
  }
  if (removed == 0) throw missing();
  audit::record(db, caller, "portal.hookDelete", stored, "");
}

void hookState(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view name,
               std::string_view state) {
  if (state != "enable" && state != "disable")
    throw ValidationError("invalid_state", "--state is enable or disable");
  store::Db db = portalOpen(connect);
  Session s = portalManager(db, caller, token, "hookState");
  std::string stored = storedName(s, name);
  uint64_t changed;
  try {
    changed = db.Exec("UPDATE webhooks SET state = ? WHERE account_id = ? AND name = BINARY ?", {state, s.accountId, stored});
  } catch (const std::exception& e) {
    throw dbFailure("update_failed", e);
  }
  if (changed > 0) return;
  // A row already in that state is not counted as changed.
  bool exists = false;
  try {
    exists = db.QueryRow("SELECT COUNT(*) FROM webhooks WHERE account_id = ? AND name = BINARY ?", {s.accountId, stored})
                 ->Int(0) > 0;
  } catch (const std::exception&) {
  }
  if (!exists) throw missing();
}

}  // namespace portal
