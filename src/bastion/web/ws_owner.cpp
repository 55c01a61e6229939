#include "bastion/web/ws_owner.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>

#include "bastion/web_messages.hpp"
#include "core/text/json.hpp"

namespace bastion {

namespace {

std::string exitMessage(uint32_t code) { return text::Canonical(text::json{{"exit", code}}); }

}  // namespace

bool WsOwner::submit(Kind k, std::string data, Millis limit, uint16_t closeCode) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  {
    std::lock_guard l(mu_);
    if (!running_) return false;
    inbox_.push_back(Out{k, std::move(data), limit, done, closeCode});
  }
  asio::post(ioc_, [this] { takeInbox(); });
  try {
    return f.get();
  } catch (const std::future_error&) {
    return false;
  }
}

std::size_t WsOwner::readInput(char* buf, std::size_t n) {
  std::unique_lock l(mu_);
  inCv_.wait(l, [&] { return !input_.empty() || inputEnded_; });
  if (input_.empty()) return 0;
  std::string& front = input_.front();
  std::size_t k = std::min(n, front.size() - inPos_);
  std::copy_n(front.data() + inPos_, k, buf);
  inPos_ += k;
  queued_ -= k;
  if (inPos_ == front.size()) {
    input_.pop_front();
    inPos_ = 0;
  }
  if (paused_ && queued_ < inputCap / 2) {
    paused_ = false;
    asio::post(ioc_, [this] { readNext(); });
  }
  return k;
}

void WsOwner::startReading(bool terminal, std::function<void()> gone) {
  asio::post(ioc_, [this, terminal, gone = std::move(gone)]() mutable {
    terminal_ = terminal;
    gone_ = std::move(gone);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armRead();
    });
    armRead();
    readNext();
  });
}

void WsOwner::startPinger() {
  asio::post(ioc_, [this] { schedulePing(); });
}

void WsOwner::run() {
  auto guard = asio::make_work_guard(ioc_);
  guard_ = &guard;
  ioc_.restart();
  ioc_.run();
  guard_ = nullptr;
  std::deque<Out> left;
  {
    std::lock_guard l(mu_);
    running_ = false;
    left.swap(inbox_);
    inputEnded_ = true;
  }
  inCv_.notify_all();
  for (auto& o : left) o.done->set_value(false);
  for (auto& o : queue_) o.done->set_value(false);
  queue_.clear();
}

void WsOwner::finish() {
  asio::post(ioc_, [this] {
    finished_ = true;
    shut();
  });
}

void WsOwner::takeInbox() {
  {
    std::lock_guard l(mu_);
    for (auto& o : inbox_) queue_.push_back(std::move(o));
    inbox_.clear();
  }
  pump();
}

void WsOwner::pump() {
  if (writing_ || queue_.empty()) return;
  if (dead_) {
    for (auto& o : queue_) o.done->set_value(false);
    queue_.clear();
    return;
  }
  writing_ = true;
  Out& o = queue_.front();
  // A deadline that passes in the same turn as its write completes has its
  // handler queued already, and a cancel cannot take it back: each wait
  // carries the number of its write, and only the write still running may
  // be cut.
  const uint64_t write = ++writes_;
  writeTimer_.expires_after(o.limit);
  writeTimer_.async_wait([this, write](const error_code& ec) {
    if (!ec && writing_ && write == writes_) writeFailedShut();
  });
  auto after = [this](const error_code& ec, std::size_t = 0) {
    writeTimer_.cancel();
    writing_ = false;
    Out sent = std::move(queue_.front());
    queue_.pop_front();
    // A failed ping is not a failed connection; the read deadline decides.
    sent.done->set_value(!ec);
    if (ec && sent.kind != ping) writeFailedShut();
    if (sent.kind == close) shut();
    pump();
  };
  switch (o.kind) {
    case text:
      ws_.text(true);
      ws_.async_write(asio::buffer(o.data), after);
      break;
    case binary:
      ws_.binary(true);
      ws_.async_write(asio::buffer(o.data), after);
      break;
    case ping:
      ws_.async_ping({}, [after](const error_code& ec) { after(ec); });
      break;
    case close:
      ws_.async_close(websocket::close_reason(websocket::close_code(o.code), o.data),
                      [after](const error_code& ec) { after(ec); });
      break;
  }
}

void WsOwner::armRead() {
  // Likewise a read (or pong) that comes in the turn the silence ran out:
  // only the newest wait counts.
  const uint64_t arm = ++readArms_;
  readTimer_.expires_after(t_.silence);
  readTimer_.async_wait([this, arm](const error_code& ec) {
    if (!ec && arm == readArms_) shut();
  });
}

void WsOwner::readNext() {
  if (reading_ || dead_) return;
  {
    std::lock_guard l(mu_);
    if (queued_ >= inputCap) {
      paused_ = true;
      return;
    }
  }
  reading_ = true;
  ws_.async_read(rbuf_, [this](const error_code& ec, std::size_t) {
    reading_ = false;
    if (ec) {
      shut();  // the browser has gone: input ends, `gone` is raised
      return;
    }
    armRead();
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (terminal_) {
      if (ws_.got_text()) {
        if (auto r = parseControl(msg); r && onResize) onResize(r->first, r->second);
      } else if (!msg.empty()) {
        std::lock_guard l(mu_);
        queued_ += msg.size();
        input_.push_back(std::move(msg));
        inCv_.notify_all();
      }
    }
    readNext();
  });
}

void WsOwner::schedulePing() {
  if (dead_) return;
  pingTimer_.expires_after(t_.ping);
  pingTimer_.async_wait([this](const error_code& ec) {
    if (ec || dead_) return;
    queue_.push_back(Out{ping, "", t_.pingWrite, std::make_shared<std::promise<bool>>()});
    pump();
    schedulePing();
  });
}

void WsOwner::shut() {
  if (!dead_) {
    dead_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(local::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    readTimer_.cancel();
    pingTimer_.cancel();
    {
      std::lock_guard l(mu_);
      inputEnded_ = true;
    }
    inCv_.notify_all();
    if (gone_) {
      auto g = std::move(gone_);
      gone_ = nullptr;
      g();
    }
  }
  if (finished_ && guard_) guard_->reset();
}

void WsOwner::writeFailedShut() {
  if (!dead_) writeFailed_ = true;
  shut();
}

void wsTerminal::ExitStatus(uint32_t code) { o_.submit(WsOwner::text, exitMessage(code), t_.write); }

}  // namespace bastion
