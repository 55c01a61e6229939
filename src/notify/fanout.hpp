// Turning one event into stored work: inbox entries for the panel's enabled
// operators and queued deliveries for the destinations subscribed to it.
// Nothing is sent here; the delivery run does that later.
//
// An event's rows (its inbox entries, its deliveries and the account's day
// count) are written together or not at all, in the transaction of the row
// the event tells of when the caller has one open: a run cut between two of
// its steps then leaves an alert with its events or neither, never an
// event half stored that its de-duplication would take for raised.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <set>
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

// Events that could not be stored, of which nothing was kept: in the
// caller's transaction they were rolled back to where they began, which
// the caller may still commit (where its rule lets the change stand
// without its events). Any other failure of a raising means the caller's
// transaction itself is lost (the connection, a deadlock): it can only be
// rolled back.
struct NotRecorded : store::DbError {
  using store::DbError::DbError;
};

// For a raiser whose rule lets its change stand when its events fail: the
// failure on standard error, the one trace it leaves.
void WarnNotRecorded(const std::exception& e);

// Events raised together, stored as FireAdmins and FireAccount would store
// them one after the other in the order they were added (the same inbox
// entries, deliveries, de-duplication and daily limits), with a few
// statements for the whole lot instead of several for each event.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;

  // As FireAdmins and FireAccount take them.
  void Admins(std::string_view eventType, std::string_view severity, json params, std::string_view link,
              std::chrono::seconds window, std::string_view key);
  // As Admins, for an event whose key the raiser looked up itself
  // (FiredKeys) and found not raised: stored with its key, not looked up
  // again. For a raiser that alone raises these types while it runs (under
  // a lock of its own) and stores one run's events in many batches, so that
  // the inbox is read once for the run, not once a batch.
  void AdminsLookedUp(std::string_view eventType, std::string_view severity, json params, std::string_view link,
                      std::chrono::seconds window, std::string_view key);
  void Account(std::string_view accountID, std::string_view eventType, json params);
  bool empty() const { return admins_.empty() && accounts_.empty(); }

  // Stores them all or none: in the caller's transaction when the
  // connection is in one, else in a transaction of its own (run again
  // after a deadlock). A failure that left nothing behind is thrown as
  // NotRecorded; see there. The named lock that keeps two raisers of one
  // keyed event apart is held until the batch ends: in the caller's
  // transaction, keep the batch until that transaction has ended, so that
  // no other raiser tests the inbox before these entries are committed.
  void Fire(store::Db& db);

  struct AdminEvent {
    std::string type, severity, link, key;
    json params;
    std::chrono::seconds window{0};
    bool lookedUp = false;  // the key was tested by the raiser
  };
  struct AccountEvent {
    std::string account, type;
    json params;
  };

 private:
  std::vector<AdminEvent> admins_;
  std::vector<AccountEvent> accounts_;
  std::unique_ptr<store::NamedLock> once_;
};

// Inbox entries for every enabled operator, then the administrators'
// deliveries, all or none (as a Batch of one). With a non-empty key the
// key joins the params as "key", and an event with the same type and key
// already noted within `window` is dropped. An empty link is stored as
// NULL. A keyed event in the caller's transaction holds the named lock of
// keyed events only until it returns: use a Batch that outlives the
// transaction there.
void FireAdmins(store::Db& db, std::string_view eventType, std::string_view severity, json params,
                std::string_view link, std::chrono::seconds window, std::string_view key);

// The deliveries of one customer account's destinations, under the limits
// of 20 e-mails per address and 300 deliveries per account a day; all or
// none, as FireAdmins.
void FireAccount(store::Db& db, std::string_view accountID, std::string_view eventType, const json& params);

// Whether an inbox entry of this type, noted within `window`, holds the key.
bool alreadyFired(store::Db& db, std::string_view eventType, std::string_view key, std::chrono::seconds window);
// Which of these keys an inbox entry of this type noted within `window`
// holds, in one read of the inbox for them all.
std::set<std::string> FiredKeys(store::Db& db, std::string_view eventType, std::chrono::seconds window,
                                const std::vector<std::string>& keys);

// Queues the administrators' deliveries; called by FireAdmins.
void FanoutWebhooks(store::Db& db, std::string_view eventType, const json& params);

}  // namespace notify
