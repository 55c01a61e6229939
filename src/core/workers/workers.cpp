#include "core/workers/workers.hpp"

namespace workers {

void Workers::joinAll() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    reapLocked();
    if (threads_.empty()) return;
    cv_.wait(l, [&] { return !done_.empty(); });
  }
}

std::size_t Workers::running() {
  std::lock_guard<std::mutex> l(mu_);
  reapLocked();
  return threads_.size();
}

void Workers::reapLocked() {
  for (auto it : done_) {
    it->join();
    threads_.erase(it);
  }
  done_.clear();
}

Standby::Standby()
    : t_([this] {
        std::function<void()> work;
        {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [this] { return given_; });
          work = std::move(work_);
        }
        if (work) work();
      }) {}

void Standby::run(std::function<void()> work) {
  std::lock_guard<std::mutex> l(mu_);
  if (given_) return;
  work_ = std::move(work);
  given_ = true;
  cv_.notify_all();
}

void Standby::join() {
  {
    std::lock_guard<std::mutex> l(mu_);
    given_ = true;
    cv_.notify_all();
  }
  if (t_.joinable()) t_.join();
}

}  // namespace workers
