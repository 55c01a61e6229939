// A stop request that threads can wait on with poll.
#pragma once

#include <thread>

namespace broker {

class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void Request() const;
  bool Requested() const;
  // Readable once stop is requested.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts
// later) and requests `stop` when one arrives, from a thread of its own that
// ends with this object. Make it before starting threads.
class StopOnSignals {
 public:
  explicit StopOnSignals(const Stop& stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  std::thread watcher_;
};
// Unblocks them again (before replacing the process image).
void UnblockStopSignals();

}  // namespace broker
