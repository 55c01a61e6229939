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

namespace bastion {

struct liveEvent {
  char typ = 0;  // 'D' output, 'R' resize, 'X' end
  std::shared_ptr<const std::string> data;
  uint16_t cols = 0, rows = 0;
};

// One watcher's queue of at most 256 events. Only the live session puts
// events in and closes it; a closed queue still gives what it holds.
class observer {
 public:
  static constexpr std::size_t capacity = 256;
  // False when full (nothing queued).
  bool offer(liveEvent e);
  void close();
  // The next event; false once the queue is closed and empty. Waits at most
  // `ms` milliseconds, giving false with `timedOut` set.
  bool next(liveEvent& e, int ms, bool& timedOut);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<liveEvent> q_;
  bool closed_ = false;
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
