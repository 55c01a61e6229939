// The panel's side of the agents' API: enrolment, reports and action
// results, each one request of one process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json.hpp"
#include "fleet/records.hpp"
#include "store/store.hpp"

namespace fleet {

// What the API entry passes on of an agent's request.
struct AgentRequest {
  std::string token;
  std::string command;
  std::string action;
  std::string remote_ip;
  std::optional<json> data;  // nullopt when the request had no payload
};

// Writes one audit row as `actor` from `ip`.
using AgentAudit = std::function<void(store::Db&, const std::string& actor, const std::string& ip,
                                      std::string_view action, std::string_view target, std::string_view detail)>;

// What the handlers touch outside the database.
struct AgentEnv {
  std::string bastionDir;  // holds tunnel.fingerprint and tunnel_port
  std::function<Time()> now;
  AgentAudit audit;
};

// The answer of a handler: the one item of resource "agent" and the text.
struct AgentAnswer {
  json item;
  std::string text;
};

// Checks the action, opens the database and runs the handler; throws
// AppError on failure.
AgentAnswer handleAgent(const AgentRequest& req, const AgentEnv& env);

AgentAnswer agentEnrol(store::Db& db, const AgentRequest& req, const AgentEnv& env);
AgentAnswer agentReport(store::Db& db, const AgentRequest& req, const AgentEnv& env);
AgentAnswer agentResult(store::Db& db, const AgentRequest& req, const AgentEnv& env);

// How long a queued action waits for its agent.
inline constexpr int actionLifetimeMinutes = 15;
// Waiting actions handed out with one report.
inline constexpr int actionsPerReport = 5;
// Width of servers.failed_units.
inline constexpr std::size_t failedUnitsWidth = 500;

}  // namespace fleet
