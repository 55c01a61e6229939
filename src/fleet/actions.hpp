// Queueing named actions for the agents of enrolled servers.
#pragma once

#include <string>
#include <vector>

#include "fleet/servers.hpp"

namespace fleet {

// What a run asks for; the scheduler fills it from a stored row.
struct QueueInput {
  std::string names;  // comma-separated server names
  std::string tag;
  std::string action;
  std::string param;
  std::string actor;  // the run's audit actor
  Scope scope;
};

struct QueueResult {
  std::vector<json> items;          // one per target found
  std::vector<std::string> queued;  // the names of the servers an action was queued on
};

// At most this many servers per request.
inline constexpr std::size_t maxActionTargets = 50;

// Does not check the action word and parameter: callers do. Throws AppError;
// the rows queued before a failed insert stay, and are audited.
QueueResult queueActions(store::Db& db, const QueueInput& in, const Audit& audit);

// The latest 50 actions within the scope, newest first.
std::vector<json> listActions(store::Db& db, const std::string& name, const Scope& scope);

}  // namespace fleet
