#include "bastion/ssh_channel.hpp"

#include <cstring>

#include "bastion/ssh_conn.hpp"

namespace bastion {

namespace {

constexpr std::size_t maxPending = 256 * 1024;  // queued output per channel
constexpr std::size_t maxInput = 256 * 1024;    // client input held per channel

}  // namespace

std::size_t sshChannel::Read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !in_.empty() || inEnd_ || dead_; });
  if (in_.empty()) return 0;
  std::size_t k = std::min(n, in_.size());
  std::memcpy(buf, in_.data(), k);
  in_.erase(0, k);
  bool wasFull = in_.size() + k >= maxInput;
  lock.unlock();
  if (wasFull) conn_->wake();  // the owner may read more of the client's data now
  return k;
}

void sshChannel::release() {
  ssh_channel ch = ch_;
  ch_ = nullptr;
  if (!ch) return;
  // ssh_channel_free sends the close itself only when its end of file went
  // out at once: on a full socket the client would never hear the channel
  // is over. Both calls do nothing when already done.
  if (ssh_is_connected(ssh_channel_get_session(ch))) {
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
  }
  ssh_channel_free(ch);
}

void sshChannel::OnGone(std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (goneRaised_) {
    lock.unlock();
    f();
    return;
  }
  goneSubs_.push_back(std::move(f));
}

bool sshChannel::enqueue(Item::Kind k, std::string_view b, uint32_t code, bool wait) {
  {
    std::unique_lock lock(mu_);
    if (dead_) return false;
    if (k == Item::data || k == Item::err) {
      if (cut_) return false;
      if ((!wait || stopWaiting_) && pending_ > maxPending) return false;  // dropped
      pending_ += b.size();
    }
  }
  Item it{k, std::string(b), code};
  conn_->post(shared_from_this(), std::move(it));
  conn_->wake();
  if (!wait) return true;
  // No deadline of its own: a live client that takes nothing keeps its
  // session, which ends by the keep-alive, the re-check, the idle limit or
  // its own end, each of which ends this wait.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ <= maxPending || dead_ || cut_ || stopWaiting_; });
  return pending_ <= maxPending && !dead_ && !cut_;
}

void sshChannel::Close() {
  {
    std::lock_guard lock(mu_);
    // The engine reads no more input, and what is still queued has
    // `outputWait` to reach the client.
    inEnd_ = true;
    closeBy_ = Clock::now() + outputWait_;
    cv_.notify_all();
  }
  enqueue(Item::close, {}, 0, false);
}

void sshChannel::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    stopWaiting_ = true;
    // A client a whole queue behind when its session ends is not waited
    // for: what it did not take is dropped, and the channel closes.
    if (pending_ > maxPending) cut_ = true;
    cv_.notify_all();
  }
  conn_->wake();
}

bool sshChannel::cut(Clock::time_point now, Clock::time_point& closeBy) {
  std::lock_guard lock(mu_);
  if (cut_) return true;
  if (closeBy_ == Clock::time_point{}) return false;
  if (now >= closeBy_) {
    cut_ = true;
    return true;
  }
  closeBy = std::min(closeBy, closeBy_);
  return false;
}

void sshChannel::raiseGone() {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard lock(mu_);
    if (goneRaised_) return;
    goneRaised_ = true;
    subs.swap(goneSubs_);
  }
  for (auto& f : subs) f();
}

// The session hears of it before any write of its output pump can fail, so
// that its reason is the client's departure.
void sshChannel::gone() {
  raiseGone();
  markDead();
}

void sshChannel::markDead() {
  std::lock_guard lock(mu_);
  dead_ = true;
  inEnd_ = true;
  cv_.notify_all();
}

void sshChannel::inputEnded() {
  std::lock_guard lock(mu_);
  inEnd_ = true;
  cv_.notify_all();
}

bool sshChannel::wantsInput() {
  std::lock_guard lock(mu_);
  return !inEnd_ && in_.size() < maxInput;
}

void sshChannel::addInput(const char* p, std::size_t n) {
  std::lock_guard lock(mu_);
  in_.append(p, n);
  cv_.notify_all();
}

void sshChannel::sent(std::size_t n) {
  std::lock_guard lock(mu_);
  pending_ -= std::min(pending_, n);
  cv_.notify_all();
}

}  // namespace bastion
