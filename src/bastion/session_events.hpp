// What the pumps of one session and its front end's gone signal tell the
// session's main loop, shared by the terminal and file-transfer engines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "core/workers/workers.hpp"

namespace bastion {

using SessionClock = std::chrono::steady_clock;

inline int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SessionClock::now().time_since_epoch()).count();
}

struct SessionEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> reasons;  // at most one per pump, so no pump waits
  bool gone = false;
  // The gone signal came before any reason: a client that left makes the
  // output pump's writes fail right after, and the session ends for the
  // first of the two.
  bool goneFirst = false;

  void post(const std::string& r) {
    std::lock_guard lock(mu);
    reasons.push_back(r);
    cv.notify_all();
  }
  void raiseGone() {
    std::lock_guard lock(mu);
    if (!gone) goneFirst = reasons.empty();
    gone = true;
    cv.notify_all();
  }
  bool hasGone() {
    std::lock_guard lock(mu);
    return gone;
  }
};

// Whether the front end's client has left (its gone signal came), for the
// steps of a session's start: a session whose client closed the channel
// while its access was being checked is not started, and one whose client
// left before the server was reached does not reach it, so that what it
// holds goes back soon after the client's close (an SSH client that closes
// a channel the moment its request is granted opens the next at once).
// A front end may keep only its latest subscriber: this one is taken first.
class ClientLeft {
 public:
  explicit ClientLeft(Terminal& t) {
    t.OnGone([v = left_] { *v = true; });
  }
  bool operator()() const { return *left_; }

 private:
  std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
};

// The threads of a session's pumps (a type of workers::Standby members),
// taken before the session asks or records anything; null, and said in the
// log, when the system has none to give (a task limit reached): such a
// session is refused, and the daemon's others go on.
template <class Pumps>
std::unique_ptr<Pumps> takePumps(Server& srv, const Caller& c) {
  try {
    return std::make_unique<Pumps>();
  } catch (const std::system_error& e) {
    srv.log("session of " + c.op + "@" + c.server + " refused: no threads for it (" + e.what() + ")");
    return nullptr;
  }
}

// Whatever way a session's running part is left, its pumps end before what
// they use goes.
using workers::StopUnlessDone;

// The exit status a client is given for a session's end: the agent's,
// except that a broken tunnel or a full recording is never a success.
inline uint32_t endStatus(const std::string& reason, uint32_t agentStatus) {
  if (agentStatus == 0 && (reason == "tunnel_closed" || reason == "recording_limit")) return 1;
  return agentStatus;
}

}  // namespace bastion
