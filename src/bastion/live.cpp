#include "bastion/live.hpp"

#include <chrono>

namespace bastion {

bool observer::offer(const liveEvent& e) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::size_t bytes = 0;
  for (const auto& piece : e.data) bytes += piece->size();
  if (bytes > byteCapacity - bytes_) return false;
  if (e.typ == 'D' && !q_.empty() && q_.back().typ == 'D') {
    // The observer has not taken the output before it: this joins it.
    auto& into = q_.back().data;
    into.insert(into.end(), e.data.begin(), e.data.end());
  } else {
    if (q_.size() >= capacity) return false;
    q_.push_back(e);
  }
  bytes_ += bytes;
  cv_.notify_one();
  return true;
}

void observer::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void observer::drop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  behind_ = true;
  cv_.notify_all();
}

bool observer::behind() {
  std::lock_guard lock(mu_);
  return behind_;
}

bool observer::next(liveEvent& e, int ms, bool& timedOut) {
  std::unique_lock lock(mu_);
  timedOut = !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return false;
  e = std::move(q_.front());
  q_.pop_front();
  for (const auto& piece : e.data) bytes_ -= piece->size();
  return true;
}

void liveSession::offerAll(const liveEvent& e) {
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->offer(e)) {
      ++it;
    } else {
      // Too slow: dropped, so that it can never hold the session back.
      (*it)->drop();
      it = subs_.erase(it);
    }
  }
}

void liveSession::publish(std::string_view bytes) {
  std::lock_guard lock(mu_);
  ring_.append(bytes);
  if (ring_.size() > ringMax) ring_.erase(0, ring_.size() - ringMax);
  if (subs_.empty()) return;
  liveEvent e;
  e.typ = 'D';
  e.data.push_back(std::make_shared<const std::string>(bytes));
  offerAll(e);
}

void liveSession::resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  cols_ = cols;
  rows_ = rows;
  liveEvent e;
  e.typ = 'R';
  e.cols = cols;
  e.rows = rows;
  offerAll(e);
}

void liveSession::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  liveEvent e;
  e.typ = 'X';
  for (auto& o : subs_) {
    o->offer(e);
    o->close();
  }
  subs_.clear();
}

liveSession::Subscription liveSession::subscribe() {
  std::lock_guard lock(mu_);
  Subscription s;
  if (ended_) return s;
  s.obs = std::make_shared<observer>();
  subs_.insert(s.obs);
  s.cols = cols_;
  s.rows = rows_;
  s.backlog = ring_;
  return s;
}

void liveSession::unsubscribe(const std::shared_ptr<observer>& o) {
  std::lock_guard lock(mu_);
  if (subs_.erase(o)) o->close();
}

std::shared_ptr<liveSession> LiveRegistry::registerLive(const std::string& id, const std::string& op,
                                                        const std::string& server, uint16_t cols, uint16_t rows) {
  auto s = std::make_shared<liveSession>(id, op, server, cols, rows);
  std::lock_guard lock(mu_);
  m_[id] = s;
  return s;
}

void LiveRegistry::unregisterLive(const std::shared_ptr<liveSession>& s) {
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(s->id);
    if (it != m_.end() && it->second == s) m_.erase(it);
  }
  s->end();
}

std::shared_ptr<liveSession> LiveRegistry::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

}  // namespace bastion
