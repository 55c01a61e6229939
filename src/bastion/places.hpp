// The session channels each operator may have open on the whole daemon,
// over all connections: six places, each held by one channel from its
// open until the channel is closed and no engine uses it any more.
//
// A place whose client has closed its channel while the channel's engine
// is still ending (a start-up step in flight, the session's reported end)
// is being given back. Clients that close a channel the moment a request
// on it is granted and open the next at once (Go's x/crypto, node's ssh2)
// would find every place in that state, so an open that finds the
// operator's places all taken, some of them being given back, waits a few
// seconds for one instead of being refused. An open that finds them all
// held by channels still open is refused at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace bastion {

class SessionPlaces {
 public:
  static constexpr int perOperator = 6;

  // One channel's place; its fields belong to the places' lock.
  struct Place {
    bool held = false;
    bool closed = false;  // the channel is closed, by either side
    bool engine = false;  // an engine uses the channel
  };

  // A place for `op` when it has fewer than six; when all are taken and
  // some are being given back, waits up to `wait` for one. False when none
  // came, or once `stop` was called.
  bool acquire(const std::string& op, Place& p, std::chrono::milliseconds wait);
  // An engine starts on the channel, or is done with it.
  void engineStarts(Place& p);
  void engineEnds(const std::string& op, Place& p);
  // The channel is closed: its place goes back now, or when its engine is
  // done with it.
  void closed(const std::string& op, Place& p);
  // The channel's connection ended: its place goes back whatever the rest.
  void drop(const std::string& op, Place& p);

  // A place taken and given back by hand (no channel behind it).
  bool acquire(const std::string& op);
  void release(const std::string& op);

  int held(const std::string& op);
  int waiting();  // opens waiting for a place now
  // The daemon stops: every open that waits is refused, and every later
  // one that would wait.
  void stop();

 private:
  struct Count {
    int held = 0;
    int closing = 0;  // held by a closed channel whose engine has not ended
  };
  void giveBack(const std::string& op, Place& p);  // under the lock

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Count> counts_;
  int waiting_ = 0;
  bool stopped_ = false;
};

}  // namespace bastion
