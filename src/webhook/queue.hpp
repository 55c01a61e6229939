// The delivery run: takes the due deliveries, sends each through its
// channel, records the outcome and schedules a failed one again after a
// growing delay, until it is delivered or given up after six attempts. One
// run at a time system-wide, through a named lock of the database server.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "store/store.hpp"
#include "webhook/senders.hpp"

namespace webhook {

inline constexpr const char* deliverLock = "tavrion-webhook-deliver";
inline constexpr const char* errDisabled = "the destination is disabled";
// The delay after a failed attempt, by the number of attempts made before it.
inline constexpr std::array<int, 5> backoffSeconds{60, 5 * 60, 30 * 60, 2 * 3600, 6 * 3600};
inline constexpr int maxDue = 50, workers = 8;

// One due delivery as read for a run.
struct Delivery {
  std::string id, webhookID, channel, eventType, payload;
  int attempts = 0;
};

// How a run reaches the outside: its database connections and the two
// senders (tests give fakes).
struct Senders {
  std::function<HTTPResult(std::string_view eventType, const json& params, const Target& t)> http;
  std::function<Problem(store::Db& db, std::string_view to, std::string_view eventType, const json& params)> email;
};
Senders realSenders(const Options& opts = {});
using Connector = std::function<store::Db()>;

struct RunResult {
  int delivered = 0, failed = 0;
  std::string error;  // the first error of the run; empty when none
};

// One run on `db`, the connection that holds the lock; every worker opens
// its own with `connect`. Another run holding the lock: zero counts, no
// error.
RunResult DeliverPending(store::Db& db, const Connector& connect, const Senders& send);

// One attempt and its record: 1 delivered, 0 scheduled again, -1 failed for
// good. A failure to record is thrown.
int process(store::Db& db, const Delivery& d, const Senders& send);

// Loads the destination and sends.
HTTPResult attempt(store::Db& db, const Delivery& d, const Senders& send);

// A failure text as it is kept: valid UTF-8, at most `max` bytes, cut at a
// character boundary.
std::string lastErrorText(std::string_view failure, std::size_t max = 500);

}  // namespace webhook
