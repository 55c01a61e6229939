// Enrolment and the report loop.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "agent/actions.hpp"
#include "agent/collect.hpp"
#include "agent/config.hpp"

namespace agent {

struct EnrolFlags {
  std::string url, code, fingerprint, pin;
};

// Exchanges the code for the server's token and writes agent.json. Returns
// the server's name; throws Error (or std::system_error for the file).
std::string Enrol(const Paths& p, const EnrolFlags& f);

// What one run of the loop works with.
struct Loop {
  Config config;
  Executor executor;
  CollectOptions collect;
  // Called after the actions of every successful answer; the tunnel client
  // hooks in here.
  std::function<void(const text::json& answer)> startTunnel;

  // One report and its actions. False when the report failed (logged).
  bool cycle(std::ostream& log);
  // Cycles for ever (or `cycles` times when not 0), `pause` apart, counted
  // from the end of each cycle.
  void run(std::ostream& log, std::chrono::milliseconds pause, unsigned long cycles = 0);
};

}  // namespace agent
