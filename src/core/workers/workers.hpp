#pragma once
// Threads counted for their whole life: a daemon that starts work on a
// thread of its own joins every one of them before it returns, so nothing
// it owns (sockets, static objects) is destroyed under a running thread.

#include <condition_variable>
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

}  // namespace workers
