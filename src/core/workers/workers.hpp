#pragma once
// Threads counted for their whole life: a daemon that starts work on a
// thread of its own joins every one of them before it returns, so nothing
// it owns (sockets, static objects) is destroyed under a running thread.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace workers {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { joinAll(); }

  // Starts `work` on a thread of its own; throws std::system_error.
  template <class F>
  void start(F work) {
    std::lock_guard<std::mutex> l(mu_);
    reapLocked();
    auto it = threads_.emplace(threads_.end());
    try {
      *it = std::thread([this, it, work = std::move(work)]() mutable {
        work();
        std::lock_guard<std::mutex> g(mu_);
        done_.push_back(it);
        cv_.notify_all();
      });
    } catch (...) {
      threads_.erase(it);
      throw;
    }
  }

  // Joins every thread, started or yet to end.
  void joinAll();

  // Threads started and not yet joined.
  std::size_t running();

 private:
  // Threads that said they are done end without taking the lock again.
  void reapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> done_;
};

// A thread started before its work is given: a task that needs several
// threads takes them all before it begins anything, so that one the system
// has no threads for (a task limit reached) fails at its start, never
// half-way with some of its threads running. A thread given no work ends
// when it is joined.
class Standby {
 public:
  // Throws std::system_error when no thread can be had.
  Standby();
  ~Standby() { join(); }
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // Runs `work` on the thread; at most once.
  void run(std::function<void()> work);
  // Waits for the work to end, or ends a thread that was given none.
  void join();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool given_ = false;
  // Last: the thread starts once the rest is made.
  std::thread t_;
};

// Runs `stop` on the way out unless `done` was set: whatever way a task's
// running part is left (an exception included), the threads it started end
// before the locals they use go.
struct StopUnlessDone {
  std::function<void()> stop;
  bool done = false;
  ~StopUnlessDone() {
    if (!done) stop();
  }
};

}  // namespace workers
