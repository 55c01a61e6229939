// The owner of a WebSocket of the web socket, and the terminal and the view
// that the shell engine and an observer's session see of it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bastion/observe.hpp"
#include "bastion/terminal.hpp"
#include "bastion/web/loop.hpp"
#include "bastion/web/web_handler.hpp"

namespace bastion {

namespace websocket = beast::websocket;

// The owner of one upgraded WebSocket. Its loop runs on the connection's
// thread; other threads (the shell engine's tasks, the pinger, the view)
// hand it messages through `submit` and wait for the outcome.
class WsOwner {
 public:
  using Ws = websocket::stream<local::socket>;

  WsOwner(asio::io_context& ioc, Ws& ws, const WebTimes& t)
      : ioc_(ioc), ws_(ws), t_(t), readTimer_(ioc), writeTimer_(ioc), pingTimer_(ioc) {}

  enum Kind { text, binary, ping, close };

  // Queues one message and waits until it was written; false when it could
  // not be (the connection is gone or its deadline passed). A close's
  // `data` is its reason.
  bool submit(Kind k, std::string data, Millis limit, uint16_t closeCode = 1000);

  // Keyboard input for the terminal: up to n bytes; 0 once reading ended.
  std::size_t readInput(char* buf, std::size_t n);

  // Reading after the hello: `terminal` keeps binary messages as input
  // and reads control messages; otherwise everything is discarded.
  void startReading(bool terminal, std::function<void()> gone);
  void startPinger();

  // Runs the loop until `finish` was called and every operation is over.
  void run();
  // Called from the session's thread once it is over.
  void finish();

  // The connection was given up because a write to it failed or ran past
  // its deadline; set before the gone signal is raised.
  bool writeFailed() const { return writeFailed_; }

  static constexpr std::size_t inputCap = 1 << 20;
  std::function<void(uint16_t, uint16_t)> onResize;

 private:
  struct Out {
    Kind kind;
    std::string data;
    Millis limit;
    std::shared_ptr<std::promise<bool>> done;
    uint16_t code = 1000;  // of a close
  };

  void takeInbox();
  void pump();
  void armRead();
  void readNext();
  void schedulePing();

  // Closes the socket once: pending operations end with an error and the
  // loop runs dry once `finish` has let go of it.
  void shut();
  // Likewise, for a write that failed.
  void writeFailedShut();

  asio::io_context& ioc_;
  Ws& ws_;
  const WebTimes& t_;
  asio::steady_timer readTimer_, writeTimer_, pingTimer_;
  asio::executor_work_guard<asio::io_context::executor_type>* guard_ = nullptr;
  beast::flat_buffer rbuf_;
  // Owned by the loop's thread.
  std::deque<Out> queue_;
  bool writing_ = false, reading_ = false, dead_ = false, finished_ = false, terminal_ = false;
  // The number of the newest write and read deadline: a timer's handler
  // acts only for its own.
  uint64_t writes_ = 0, readArms_ = 0;
  std::function<void()> gone_;
  std::atomic<bool> writeFailed_{false};
  // Shared with the other threads, under mu_.
  std::mutex mu_;
  std::condition_variable inCv_;
  std::deque<Out> inbox_;
  bool running_ = true;
  std::deque<std::string> input_;
  std::size_t inPos_ = 0, queued_ = 0;
  bool inputEnded_ = false, paused_ = false;
};

// `Terminal` of the web terminal over the owner.
class wsTerminal : public Terminal {
 public:
  wsTerminal(WsOwner& o, const WebTimes& t) : o_(o), t_(t) {}
  std::size_t Read(char* buf, std::size_t n) override { return o_.readInput(buf, n); }
  bool Write(std::string_view b) override { return o_.submit(WsOwner::binary, std::string(b), t_.write); }
  bool WriteStderr(std::string_view b) override { return Write(b); }
  void ExitStatus(uint32_t code) override;
  void Close() override { o_.submit(WsOwner::close, "", t_.write); }
  const char* GoneReason() override { return o_.writeFailed() ? "client_closed" : "client_gone"; }
  void OnGone(std::function<void()> f) override {
    std::unique_lock l(mu_);
    if (gone_) {
      l.unlock();
      f();
      return;
    }
    onGone_ = std::move(f);
  }
  void raiseGone() {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      if (gone_) return;
      gone_ = true;
      f = std::move(onGone_);
    }
    if (f) f();
  }

 private:
  WsOwner& o_;
  const WebTimes& t_;
  std::mutex mu_;
  bool gone_ = false;
  std::function<void()> onGone_;
};

// An observer's view over the owner: nothing it reads is kept.
class wsView : public ViewConn {
 public:
  wsView(WsOwner& o, const WebTimes& t) : o_(o), t_(t) {}
  bool SendText(const std::string& json) override { return o_.submit(WsOwner::text, json, t_.write); }
  bool SendBinary(std::string_view b) override { return o_.submit(WsOwner::binary, std::string(b), t_.write); }
  bool Ping() override { return o_.submit(WsOwner::ping, "", t_.pingWrite); }
  void StartReader(std::function<void()> gone) override { o_.startReading(false, std::move(gone)); }
  void Close(uint16_t code, const std::string& reason) override {
    o_.submit(WsOwner::close, reason, t_.write, code);
  }

 private:
  WsOwner& o_;
  const WebTimes& t_;
};

}  // namespace bastion
