#include "bastion/places.hpp"

namespace bastion {

namespace {

// Held by a closed channel that an engine still uses.
bool closing(const SessionPlaces::Place& p) { return p.held && p.closed && p.engine; }

}  // namespace

bool SessionPlaces::acquire(const std::string& op, Place& p, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + wait;
  ++waiting_;
  // Waits only while some of the places are on their way back: places held
  // by open channels come back when their clients say so, which may be
  // never.
  bool got = cv_.wait_until(lock, until, [&] {
    auto it = counts_.find(op);
    return stopped_ || it == counts_.end() || it->second.held < perOperator || it->second.closing == 0;
  });
  --waiting_;
  Count& c = counts_[op];
  if (!got || stopped_ || c.held >= perOperator) {
    if (c.held == 0) counts_.erase(op);
    return false;
  }
  ++c.held;
  p = Place{};
  p.held = true;
  return true;
}

void SessionPlaces::engineStarts(Place& p) {
  std::lock_guard lock(mu_);
  p.engine = true;
}

void SessionPlaces::engineEnds(const std::string& op, Place& p) {
  std::lock_guard lock(mu_);
  if (p.held && p.closed) giveBack(op, p);
  p.engine = false;
}

void SessionPlaces::closed(const std::string& op, Place& p) {
  std::lock_guard lock(mu_);
  if (p.closed || !p.held) {
    p.closed = true;
    return;
  }
  p.closed = true;
  if (p.engine) ++counts_[op].closing;
  else giveBack(op, p);
}

void SessionPlaces::drop(const std::string& op, Place& p) {
  std::lock_guard lock(mu_);
  if (p.held) giveBack(op, p);
}

void SessionPlaces::giveBack(const std::string& op, Place& p) {
  auto it = counts_.find(op);
  if (it != counts_.end()) {
    if (closing(p)) --it->second.closing;
    if (--it->second.held <= 0) counts_.erase(it);
  }
  p.held = false;
  cv_.notify_all();
}

bool SessionPlaces::acquire(const std::string& op) {
  std::lock_guard lock(mu_);
  Count& c = counts_[op];
  if (c.held >= perOperator) return false;
  ++c.held;
  return true;
}

void SessionPlaces::release(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  if (it == counts_.end()) return;
  if (--it->second.held <= 0) counts_.erase(it);
  cv_.notify_all();
}

int SessionPlaces::held(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second.held;
}

int SessionPlaces::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SessionPlaces::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace bastion
