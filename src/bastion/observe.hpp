// One administrator's read-only view of a running terminal session: the
// observation token is spent, the live session subscribed to, and its size,
// recent output and live output relayed until the session ends, the view
// times out or the observer goes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bastion/backend.hpp"
#include "bastion/live.hpp"

namespace bastion {

// The observer's WebSocket as `observe` sees it. The connection's owner
// performs every write (each with its 30 s deadline) and answers false when
// it failed; `startReader` starts the task that reads and discards the
// observer's messages and calls `gone` once reading fails (closed, or 90 s
// without a message or pong).
class ViewConn {
 public:
  virtual ~ViewConn() = default;
  virtual bool SendText(const std::string& json) = 0;
  virtual bool SendBinary(std::string_view bytes) = 0;
  virtual bool Ping() = 0;
  virtual void StartReader(std::function<void()> gone) = 0;
};

struct ObserveTimes {
  std::chrono::milliseconds ping{30000};
  std::chrono::milliseconds limit{30 * 60 * 1000};
};

struct ObserveDeps {
  Backend& backend;
  LiveRegistry& live;
  std::function<void(const std::string&)> logf;
  std::function<void(const std::string&)> authFailed;
  ObserveTimes times;
};

// Serves one observer connection to its end; the caller closes the
// connection and releases its per-address place afterwards.
void observe(ObserveDeps& d, ViewConn& conn, const std::string& token, const std::string& address);

}  // namespace bastion
