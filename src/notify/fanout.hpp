// Turning one event into stored work: inbox entries for the panel's enabled
// operators and queued deliveries for the destinations subscribed to it.
// Nothing is sent here; the delivery run does that later.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace notify {

using json = text::json;

// Every event type, in the order commands show them.
inline constexpr std::array<std::string_view, 9> AllTypes{
    "backup_failed", "totp_disabled", "login_new_country", "session_revoked", "update_available",
    "update_failed", "alert_opened", "alert_resolved", "fleet_report",
};

// The stored and sent body of a delivery: {"event":..,"params":{..}}.
std::string Payload(std::string_view eventType, const json& params);

// Events raised together, stored as FireAdmins and FireAccount would store
// them one after the other in the order they were added (the same inbox
// entries, deliveries, de-duplication and daily limits), with a few
// statements for the whole lot instead of several for each event.
class Batch {
 public:
  // As FireAdmins and FireAccount take them.
  void Admins(std::string_view eventType, std::string_view severity, json params, std::string_view link,
              std::chrono::seconds window, std::string_view key);
  void Account(std::string_view accountID, std::string_view eventType, json params);
  bool empty() const { return admins_.empty() && accounts_.empty(); }

  // Stores them all. A failing statement leaves out what it carried (an
  // event whose inbox entries failed queues nothing); the rest goes on, and
  // the first database error is thrown at the end.
  void Fire(store::Db& db) const;

  struct AdminEvent {
    std::string type, severity, link, key;
    json params;
    std::chrono::seconds window{0};
  };
  struct AccountEvent {
    std::string account, type;
    json params;
  };

 private:
  std::vector<AdminEvent> admins_;
  std::vector<AccountEvent> accounts_;
};

// Inbox entries for every enabled operator, then the administrators'
// deliveries. With a non-empty key the key joins the params as "key", and an
// event with the same type and key already noted within `window` is dropped.
// An empty link is stored as NULL. Database errors are thrown unchanged;
// what was written before one stays.
void FireAdmins(store::Db& db, std::string_view eventType, std::string_view severity, json params,
                std::string_view link, std::chrono::seconds window, std::string_view key);

// The deliveries of one customer account's destinations, under the limits
// of 20 e-mails per address and 300 deliveries per account a day.
void FireAccount(store::Db& db, std::string_view accountID, std::string_view eventType, const json& params);

// Whether an inbox entry of this type, noted within `window`, holds the key.
bool alreadyFired(store::Db& db, std::string_view eventType, std::string_view key, std::chrono::seconds window);

// Queues the administrators' deliveries; called by FireAdmins.
void FanoutWebhooks(store::Db& db, std::string_view eventType, const json& params);

}  // namespace notify
