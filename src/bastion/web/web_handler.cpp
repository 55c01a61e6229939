#include "bastion/web/web_handler.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/net/listener.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/web_messages.hpp"
#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace bastion {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using Millis = std::chrono::milliseconds;

namespace {

// The first value of each parameter; pairs that do not decode are left out.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = text::FormUnescape(pair.substr(0, eq));
    auto v = text::FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) out.emplace(*k, *v);
  }
  return out;
}

// The room a request's body is read into, per read from the socket.
constexpr std::size_t bodyReads = 65536;
// What a download's socket may hold on its way to the browser.
constexpr int downloadSendBuffer = 1 << 20;

// Runs one asynchronous operation on the connection's own loop with a
// deadline that closes the socket; the loop runs on the calling thread, the
// stream's owner.
// `cancelOnly` cancels the operation at the deadline and keeps the socket
// open for a last word.
template <class Start>
error_code awaitOp(asio::io_context& ioc, local::socket& sock, Millis limit, Start start, bool cancelOnly = false) {
  error_code result;
  bool done = false;
  asio::steady_timer timer(ioc);
  timer.expires_after(limit);
  timer.async_wait([&](const error_code& ec) {
    if (!ec && !done) {
      error_code ignored;
      if (cancelOnly) sock.cancel(ignored);
      else sock.close(ignored);
    }
  });
  start([&](const error_code& ec, std::size_t) {
    result = ec;
    done = true;
    timer.cancel();
  });
  ioc.restart();
  ioc.run();
  return result;
}

std::string exitMessage(uint32_t code) { return text::Canonical(text::json{{"exit", code}}); }
std::string errorMessage(const char* key) { return text::Canonical(text::json{{"error", key}}); }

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
  // not be (the connection is gone or its deadline passed).
  bool submit(Kind k, std::string data, Millis limit) {
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    {
      std::lock_guard l(mu_);
      if (!running_) return false;
      inbox_.push_back(Out{k, std::move(data), limit, done});
    }
    asio::post(ioc_, [this] { takeInbox(); });
    try {
      return f.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  // Keyboard input for the terminal: up to n bytes; 0 once reading ended.
  std::size_t readInput(char* buf, std::size_t n) {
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

  // Reading after the hello: `terminal` keeps binary messages as input
  // and reads control messages; otherwise everything is discarded.
  void startReading(bool terminal, std::function<void()> gone) {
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
  void startPinger() {
    asio::post(ioc_, [this] { schedulePing(); });
  }

  // Runs the loop until `finish` was called and every operation is over.
  void run() {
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
  // Called from the session's thread once it is over.
  void finish() {
    asio::post(ioc_, [this] {
      finished_ = true;
      shut();
    });
  }

  static constexpr std::size_t inputCap = 1 << 20;
  std::function<void(uint16_t, uint16_t)> onResize;

 private:
  struct Out {
    Kind kind;
    std::string data;
    Millis limit;
    std::shared_ptr<std::promise<bool>> done;
  };

  void takeInbox() {
    {
      std::lock_guard l(mu_);
      for (auto& o : inbox_) queue_.push_back(std::move(o));
      inbox_.clear();
    }
    pump();
  }

  void pump() {
    if (writing_ || queue_.empty()) return;
    if (dead_) {
      for (auto& o : queue_) o.done->set_value(false);
      queue_.clear();
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    writeTimer_.expires_after(o.limit);
    writeTimer_.async_wait([this](const error_code& ec) {
      if (!ec) shut();
    });
    auto after = [this](const error_code& ec, std::size_t = 0) {
      writeTimer_.cancel();
      writing_ = false;
      Out sent = std::move(queue_.front());
      queue_.pop_front();
      // A failed ping is not a failed connection; the read deadline decides.
      sent.done->set_value(!ec);
      if (ec && sent.kind != ping) shut();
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
        ws_.async_close(websocket::close_code::normal, [after](const error_code& ec) { after(ec); });
        break;
    }
  }

  void armRead() {
    readTimer_.expires_after(t_.silence);
    readTimer_.async_wait([this](const error_code& ec) {
      if (!ec) shut();
    });
  }

  void readNext() {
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

  void schedulePing() {
    if (dead_) return;
    pingTimer_.expires_after(t_.ping);
    pingTimer_.async_wait([this](const error_code& ec) {
      if (ec || dead_) return;
      queue_.push_back(Out{ping, "", t_.pingWrite, std::make_shared<std::promise<bool>>()});
      pump();
      schedulePing();
    });
  }

  // Closes the socket once: pending operations end with an error and the
  // loop runs dry once `finish` has let go of it.
  void shut() {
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

  asio::io_context& ioc_;
  Ws& ws_;
  const WebTimes& t_;
  asio::steady_timer readTimer_, writeTimer_, pingTimer_;
  asio::executor_work_guard<asio::io_context::executor_type>* guard_ = nullptr;
  beast::flat_buffer rbuf_;
  // Owned by the loop's thread.
  std::deque<Out> queue_;
  bool writing_ = false, reading_ = false, dead_ = false, finished_ = false, terminal_ = false;
  std::function<void()> gone_;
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
  void ExitStatus(uint32_t code) override { o_.submit(WsOwner::text, exitMessage(code), t_.write); }
  void Close() override { o_.submit(WsOwner::close, "", t_.write); }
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

class wsView : public ViewConn {
 public:
  wsView(WsOwner& o, const WebTimes& t) : o_(o), t_(t) {}
  bool SendText(const std::string& json) override { return o_.submit(WsOwner::text, json, t_.write); }
  bool SendBinary(std::string_view b) override { return o_.submit(WsOwner::binary, std::string(b), t_.write); }
  bool Ping() override { return o_.submit(WsOwner::ping, "", t_.pingWrite); }
  void StartReader(std::function<void()> gone) override { o_.startReading(false, std::move(gone)); }

 private:
  WsOwner& o_;
  const WebTimes& t_;
};

std::optional<std::string> field(const http::request<http::empty_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}
std::optional<std::string> header(const http::request<http::empty_body>& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// The file manager's answers on the connection's stream.
class HttpReply : public FilesReply {
 public:
  HttpReply(asio::io_context& ioc, local::socket& sock, const WebTimes& t, unsigned version, bool keepAlive)
      : ioc_(ioc), sock_(sock), t_(t), version_(version), keepAlive_(keepAlive) {}

  void Json(int status, const std::string& body) override {
    http::response<http::string_body> res{http::status(status), version_};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive_);
    res.body() = body;
    res.prepare_payload();
    answered = true;
    auto ec = awaitOp(ioc_, sock_, t_.write, [&](auto h) { http::async_write(sock_, res, h); });
    if (ec) fail();
  }
  void BeginDownload(const DownloadHead& h) override {
    http::response<http::empty_body> res{http::status::ok, version_};
    res.set(http::field::content_type, "application/octet-stream");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_disposition, "attachment; filename=\"" + h.filename + "\"");
    res.content_length(h.size);
    res.keep_alive(keepAlive_);
    answered = true;
    left_ = h.size;
    // The body's writes wait until the browser's side has taken all but a
    // quarter of what is queued: a larger queue keeps it fed meanwhile.
    // Only here: a terminal or an observer too slow for its output must
    // show as one soon.
    int queue = downloadSendBuffer;
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    http::response_serializer<http::empty_body> sr{res};
    auto ec = awaitOp(ioc_, sock_, t_.write, [&](auto done) { http::async_write_header(sock_, sr, done); });
    if (ec) fail();
  }
  void Body(std::string_view b) override {
    if (b.size() > left_) fail();  // never past the announced length
    left_ -= b.size();
    // What the socket takes at once goes without the loop and its timer,
    // which would cost a handful of system calls per piece; only a full
    // socket waits, under the deadline.
    error_code ec;
    sock_.non_blocking(true, ec);
    while (!ec && !b.empty()) {
      std::size_t k = sock_.write_some(asio::buffer(b.data(), b.size()), ec);
      b.remove_prefix(k);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) fail();
    if (b.empty()) return;
    ec = awaitOp(ioc_, sock_, t_.transfer, [&](auto done) { asio::async_write(sock_, asio::buffer(b), done); });
    if (ec) fail();
  }
  bool complete() const { return answered && left_ == 0 && !broken; }

  bool answered = false, broken = false;

 private:
  [[noreturn]] void fail() {
    broken = true;
    throw std::runtime_error("the browser went away");
  }
  asio::io_context& ioc_;
  local::socket& sock_;
  const WebTimes& t_;
  unsigned version_;
  bool keepAlive_;
  uint64_t left_ = 0;
};

void plainAnswer(asio::io_context& ioc, local::socket& sock, const WebTimes& t, unsigned version,
                 http::status status, const std::string& body, const std::string& location = "") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!location.empty()) res.set(http::field::location, location);
  res.keep_alive(false);
  res.body() = body;
  res.prepare_payload();
  awaitOp(ioc, sock, t.write, [&](auto h) { http::async_write(sock, res, h); });
}

// Gives the address's place back however the connection ends.
struct Slot {
  PerIPLimit& limit;
  std::string address;
  ~Slot() { limit.Release(address); }
};

}  // namespace

void WebHandler::Serve(int listener, int stopFd) {
  ::net::AcceptLoop(listener, stopFd, "web", srv_.Logf, [this](int fd) {
    try {
      conns_.start([this, fd] { handle(fd); });
    } catch (const std::system_error&) {
      ::close(fd);
    }
  });
  {
    std::lock_guard l(openMu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  conns_.joinAll();
}

void WebHandler::handle(int fd) {
  // The loop works on a copy of the descriptor; this one stays for a stop
  // to shut the connection down with.
  int own = ::dup(fd);
  {
    std::lock_guard l(openMu_);
    open_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  struct Forget {
    WebHandler& h;
    int fd;
    ~Forget() {
      std::lock_guard l(h.openMu_);
      h.open_.erase(fd);
      ::close(fd);
    }
  } forget{*this, fd};
  if (own < 0) return;
  asio::io_context ioc;
  local::socket sock(ioc);
  {
    error_code ec;
    sock.assign(local(), own, ec);
    if (ec) {
      ::close(own);
      return;
    }
  }
  beast::flat_buffer buf;
  try {
    for (;;) {
      http::request_parser<http::empty_body> hp;
      hp.header_limit(16384);
      // The upload's own limit applies (and answers 413); the parser's
      // default would refuse every body over a megabyte.
      hp.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto ec = awaitOp(ioc, sock, times_.request, [&](auto h) { http::async_read_header(sock, buf, hp, h); });
      if (ec) return;
      auto& req = hp.get();
      std::string target(req.target());
      std::string route = target.substr(0, target.find('?'));
      std::string query = route.size() < target.size() ? target.substr(route.size() + 1) : "";

      if (route == "/files-api") {
        plainAnswer(ioc, sock, times_, req.version(), http::status::moved_permanently, "", "/files-api/");
        return;
      }
      if (route.rfind("/files-api/", 0) == 0) {
        FilesRequest fr;
        fr.method = std::string(req.method_string());
        fr.route = route;
        fr.query = parseQuery(query);
        for (const auto& f : req) {
          std::string name(f.name_string());
          for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
          fr.headers.emplace(name, std::string(f.value()));
        }
        if (hp.content_length()) fr.contentLength = *hp.content_length();
        bool keepAlive = req.keep_alive();
        unsigned version = req.version();
        // A client that waits for leave to send its body (curl does for
        // large uploads) gets it when the body is first read, so that a
        // refusal before that costs no transfer. Read from the header
        // before the parser moves on: `req` is left empty by the move.
        bool awaitsContinue = beast::iequals(req[http::field::expect], "100-continue") && version >= 11;
        // A body of announced length is read straight into the caller's
        // buffer, as much as the socket holds at each read: the sender's
        // socket wakes it only once nearly all it queued was taken, so
        // what is left queued while a piece is handled would stall it. A
        // chunked body goes through the parser.
        const bool direct = hp.content_length().has_value() && !hp.chunked();
        uint64_t left = hp.content_length().value_or(0);
        http::request_parser<http::buffer_body> bp(std::move(hp));
        bp.body_limit(std::numeric_limits<std::uint64_t>::max());
        bool bodyBroken = false;
        auto brokeOff = [&](const char* why) {
          bodyBroken = true;
          throw std::runtime_error(why);
        };
        fr.body = [&](char* out, std::size_t n) -> std::size_t {
          if (direct ? left == 0 : bp.is_done()) return 0;
          if (awaitsContinue) {
            awaitsContinue = false;
            static const std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
            auto wec = awaitOp(ioc, sock, times_.write,
                               [&](auto h) { asio::async_write(sock, asio::buffer(go.data(), go.size()), h); });
            if (wec) brokeOff("the browser went away");
          }
          if (direct) {
            n = std::size_t(std::min<uint64_t>(n, left));
            if (n == 0) return 0;
            if (buf.size() > 0) {
              // What came with the header first.
              std::size_t k = asio::buffer_copy(asio::buffer(out, n), buf.data());
              buf.consume(k);
              left -= k;
              return k;
            }
            for (;;) {
              error_code rec;
              sock.non_blocking(true, rec);
              std::size_t k = rec ? 0 : sock.read_some(asio::buffer(out, n), rec);
              if (!rec && k > 0) {
                left -= k;
                return k;
              }
              if (rec != asio::error::would_block && rec != asio::error::try_again)
                brokeOff("the request's body broke off");
              auto wec = awaitOp(ioc, sock, times_.transfer, [&](auto h) {
                sock.async_wait(local::socket::wait_read, [h](const error_code& e) mutable { h(e, 0); });
              });
              if (wec) brokeOff("the request's body broke off");
            }
          }
          // The parser reads into what the buffer has room for, at least
          // 512 bytes: after a small header that would be one read per
          // 512 bytes of an upload.
          if (buf.capacity() < bodyReads) buf.reserve(bodyReads);
          bp.get().body().data = out;
          bp.get().body().size = n;
          auto rec = awaitOp(ioc, sock, times_.transfer, [&](auto h) { http::async_read(sock, buf, bp, h); });
          if (rec && rec != http::error::need_buffer) brokeOff("the request's body broke off");
          return n - bp.get().body().size;
        };
        HttpReply reply(ioc, sock, times_, version, keepAlive);
        try {
          files_.Handle(fr, reply);
        } catch (const std::exception&) {
          return;
        }
        if (!keepAlive || !reply.complete() || bodyBroken || !(direct ? left == 0 : bp.is_done())) return;
        continue;
      }

      // The WebSocket endpoint.
      const std::string address = clientIP(header(req, "X-Real-IP"), "");
      if (!srv_.webLimit.Acquire(address)) {
        plainAnswer(ioc, sock, times_, req.version(), http::status::too_many_requests, "too many connections\n");
        return;
      }
      Slot slot{srv_.webLimit, address};
      if (!originMatches(field(req, http::field::origin), field(req, http::field::host))) {
        plainAnswer(ioc, sock, times_, req.version(), http::status::forbidden, "Forbidden\n");
        return;
      }
      if (!websocket::is_upgrade(req)) {
        plainAnswer(ioc, sock, times_, req.version(), http::status::bad_request, "Bad Request\n");
        return;
      }
      WsOwner::Ws ws(std::move(sock));
      ws.read_message_max(65536);
      // The handshake answer names no library and version.
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "tavrion-bastion"); }));
      ws.write_buffer_bytes(4096);
      auto& low = beast::get_lowest_layer(ws);
      ec = awaitOp(ioc, low, times_.request, [&](auto h) {
        ws.async_accept(req, [h](const error_code& e) mutable { h(e, 0); });
      });
      if (ec) return;

      std::optional<webHello> hello;
      ec = awaitOp(
          ioc, low, times_.hello, [&](auto h) { ws.async_read(buf, h); }, true);
      if (ec == asio::error::operation_aborted) {
        // No hello in time. The stream cannot write after a cancelled read,
        // so the answer and the close go out as the two frames they are.
        std::string last = errorMessage("invalid_request");
        std::string frames;
        frames += char(0x81);
        frames += char(last.size());
        frames += last;
        frames += std::string("\x88\x02\x03\xe8", 4);
        awaitOp(ioc, low, times_.write,
                [&](auto h) { asio::async_write(low, asio::buffer(frames.data(), frames.size()), h); });
        return;
      }
      if (!ec) {
        hello = parseHello(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      WsOwner owner(ioc, ws, times_);
      if (!hello || !tokenOK(hello->token)) {
        std::thread t([&] {
          owner.submit(WsOwner::text, errorMessage("invalid_request"), times_.write);
          owner.submit(WsOwner::close, "", times_.write);
          owner.finish();
        });
        owner.run();
        t.join();
        return;
      }
      if (hello->observe) {
        std::thread t([&] {
          ObserveDeps d{*srv_.backend, srv_.live, srv_.Logf, srv_.AuthFailed, times_.observe};
          wsView view(owner, times_);
          observe(d, view, hello->token, address);
          owner.submit(WsOwner::close, "", times_.write);
          owner.finish();
        });
        owner.run();
        t.join();
        return;
      }
      std::thread t([&] {
        WebGrant g;
        try {
          g = srv_.backend->WebConsume(hello->token, address);
        } catch (const std::exception& e) {
          g.err = e.what();
        }
        if (!g.err.empty() || g.identity.empty()) {
          srv_.log("web terminal refused from " + address);
          if (srv_.AuthFailed) srv_.AuthFailed(address);
          owner.submit(WsOwner::text, errorMessage("denied"), times_.write);
          owner.submit(WsOwner::close, "", times_.write);
          owner.finish();
          return;
        }
        auto resize = std::make_shared<ResizeQueue>();
        // Shared with the owner's gone signal, which may come after the
        // session returned.
        auto term = std::make_shared<wsTerminal>(owner, times_);
        owner.onResize = [resize](uint16_t c, uint16_t r) { resize->offer(clamp(c), clamp(r)); };
        owner.startReading(true, [term] { term->raiseGone(); });
        owner.startPinger();
        Caller c{g.identity, g.server, address, ""};
        Shell(srv_, *term, c, "web", sanitizeTerm(hello->term), clamp(hello->cols), clamp(hello->rows), resize);
        owner.finish();
      });
      owner.run();
      t.join();
      return;
    }
  } catch (const std::exception& e) {
    srv_.log(std::string("web connection: ") + e.what());
  }
}

}  // namespace bastion
