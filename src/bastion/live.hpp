// Running terminal sessions, filed by session id so that an administrator
// can watch one: each keeps its latest output and size and hands both to
// its observers without ever waiting on them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bastion {

struct liveEvent {
  char typ = 0;  // 'D' output, 'R' resize, 'X' end
  // Output: the pieces published since the observer last took output, in
  // order; each piece is one copy shared by every observer.
  std::vector<std::shared_ptr<const std::string>> data;
  uint16_t cols = 0, rows = 0;
};

// One watcher's queue of at most 256 events and 16 MiB of output. Output
// that comes while output waits joins it: a burst is one event however
// many pieces it comes in, so an observer that keeps up is never near the
// bound of events, and one that does not is bounded by what it holds. Only
// the live session puts events in and closes it; a closed queue still
// gives what it holds.
class observer {
 public:
  static constexpr std::size_t capacity = 256;
  // The most output held; as much as 256 of the largest pieces the tunnel
  // brings.
  static constexpr std::size_t byteCapacity = std::size_t(256) * 65536;
  // False when full (nothing queued).
  bool offer(const liveEvent& e);
  void close();
  // Closes it for falling behind (`behind` says so afterwards).
  void drop();
  bool behind();
  // The next event; false once the queue is closed and empty. Waits at most
  // `ms` milliseconds, giving false with `timedOut` set.
  bool next(liveEvent& e, int ms, bool& timedOut);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<liveEvent> q_;
  std::size_t bytes_ = 0;  // output held
  bool closed_ = false, behind_ = false;
};

class liveSession {
 public:
  static constexpr std::size_t ringMax = 65536;
  liveSession(std::string id, std::string op, std::string server, uint16_t cols, uint16_t rows)
      : id(std::move(id)), operatorName(std::move(op)), server(std::move(server)), cols_(cols), rows_(rows) {}

  void publish(std::string_view bytes);
  void resize(uint16_t cols, uint16_t rows);
  // Marks the session ended and gives every observer its end.
  void end();

  struct Subscription {
    std::shared_ptr<observer> obs;  // null when the session has ended
    uint16_t cols = 0, rows = 0;
    std::string backlog;
  };
  Subscription subscribe();
  void unsubscribe(const std::shared_ptr<observer>& o);

  const std::string id, operatorName, server;

 private:
  void offerAll(const liveEvent& e);  // under mu_
  std::mutex mu_;
  uint16_t cols_, rows_;
  std::string ring_;
  std::set<std::shared_ptr<observer>> subs_;
  bool ended_ = false;
};

class LiveRegistry {
 public:
  std::shared_ptr<liveSession> registerLive(const std::string& id, const std::string& op, const std::string& server,
                                            uint16_t cols, uint16_t rows);
  void unregisterLive(const std::shared_ptr<liveSession>& s);
  std::shared_ptr<liveSession> find(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<liveSession>> m_;
};

}  // namespace bastion
