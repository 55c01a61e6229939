// One administrator's read-only view of a running terminal session: the
// observation token is spent, the live session subscribed to, and its size,
// recent output and live output relayed until the session ends, the view
// times out or the observer goes.
#pragma once

#include <chrono>
#include <cstdint>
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
  // The close message with that code and reason.
  virtual void Close(uint16_t code, const std::string& reason) = 0;
};

// How a view dropped for falling behind the session's output is closed: the
// session goes on, so the observer must not be told it ended. A code of the
// range kept for applications.
inline constexpr uint16_t fellBehindCode = 4000;
inline constexpr const char* fellBehindReason = "fell behind the session's output";

// The most output in one binary message to the observer: what queued up
// while it was busy goes out in pieces a client's default message limit
// takes.
inline constexpr std::size_t viewMessageMax = 65536;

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
