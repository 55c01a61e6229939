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

}  // namespace workers
