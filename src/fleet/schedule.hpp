// Server actions asked for a later time: stored requests, and the run that
// turns the due ones into queued actions with their author's rights as they
// are when it runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fleet/actions.hpp"

namespace fleet {

// Who asks: the run's actor and role, and its scope.
struct Requester {
  std::string actor;  // clipped to 80 bytes where it is stored or compared
  std::string role;   // "admin" or empty: every row
  Scope scope;
};

struct ScheduleRequest {
  std::string names, tag, action, param;
  std::string at;  // RFC 3339 with seconds and a zone
};

inline constexpr int64_t minLeadSeconds = 60, maxLeadSeconds = 90LL * 86400;
inline constexpr int64_t missedAfterSeconds = 3600;
inline constexpr std::size_t maxPendingPerRequester = 50, maxDuePerRun = 50;

// `fleet actionSchedule`: every check on the flags comes before `open`.
json scheduleAction(const std::function<store::Db()>& open, const ScheduleRequest& req, const Requester& who,
                    Time now, const Audit& audit);

// Pending rows first (soonest first), then the latest outcomes; an
// operator's own rows only.
std::vector<json> listSchedules(store::Db& db, const Requester& who);

// Withdraws a pending row of the requester (any row for an administrator).
void cancelSchedule(store::Db& db, const std::string& id, const Requester& who, const Audit& audit);

// An author's rights as they are now; nothing when they may no longer be
// looked up (no such operator, or the lookup failed).
struct Rights {
  std::string role;
  std::string scope;  // tags joined by ","
  bool enabled = false;
};
using LoadRights = std::function<std::optional<Rights>(store::Db&, const std::string& operatorName)>;

// How a run acts for an author: the scope of a role and tag list, and the
// journal written under an actor.
struct Acting {
  std::function<Scope(const std::string& role, const std::string& scope)> scopeFor;
  std::function<Audit(const std::string& actor)> auditAs;
};

// `fleet scheduleRun` at `now`: claims each due row (at most 50, the oldest
// first) so that overlapping runs never both work on one, and answers how
// many queued their actions. One row's trouble ends in that row's state.
int runDueSchedules(store::Db& db, Time now, const LoadRights& rights, const Acting& acting);

}  // namespace fleet
