#include "bastion/web/web_handler.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/web/ws_owner.hpp"
#include "bastion/web_messages.hpp"
#include "core/net/listener.hpp"
#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace bastion {

namespace http = beast::http;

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

std::string errorMessage(const char* key) { return text::Canonical(text::json{{"error", key}}); }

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

// The body of a file manager's request, read as its handler asks for it.
// A body of announced length is read straight into the caller's buffer, as
// much as the socket holds at each read: the sender's socket wakes it only
// once nearly all it queued was taken, so what is left queued while a
// piece is handled would stall it. A chunked body goes through the parser.
class BodyReader {
 public:
  // Takes the request's parser over; what the reader needs of the header is
  // read first: the request is left empty by the move.
  BodyReader(asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf, const WebTimes& t,
             http::request_parser<http::empty_body>& hp)
      : ioc_(ioc),
        sock_(sock),
        buf_(buf),
        t_(t),
        // A client that waits for leave to send its body (curl does for
        // large uploads) gets it when the body is first read, so that a
        // refusal before that costs no transfer.
        awaitsContinue_(beast::iequals(hp.get()[http::field::expect], "100-continue") && hp.get().version() >= 11),
        direct_(hp.content_length().has_value() && !hp.chunked()),
        left_(hp.content_length().value_or(0)),
        bp_(std::move(hp)) {
    bp_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Up to n bytes of the body; 0 at its end. Throws when the browser went
  // away or the body broke off.
  std::size_t read(char* out, std::size_t n) {
    if (direct_ ? left_ == 0 : bp_.is_done()) return 0;
    if (awaitsContinue_) {
      awaitsContinue_ = false;
      static const std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      auto wec = awaitOp(ioc_, sock_, t_.write,
                         [&](auto h) { asio::async_write(sock_, asio::buffer(go.data(), go.size()), h); });
      if (wec) brokeOff("the browser went away");
    }
    if (direct_) {
      n = std::size_t(std::min<uint64_t>(n, left_));
      if (n == 0) return 0;
      if (buf_.size() > 0) {
        // What came with the header first.
        std::size_t k = asio::buffer_copy(asio::buffer(out, n), buf_.data());
        buf_.consume(k);
        left_ -= k;
        return k;
      }
      for (;;) {
        error_code rec;
        sock_.non_blocking(true, rec);
        std::size_t k = rec ? 0 : sock_.read_some(asio::buffer(out, n), rec);
        if (!rec && k > 0) {
          left_ -= k;
          return k;
        }
        if (rec != asio::error::would_block && rec != asio::error::try_again)
          brokeOff("the request's body broke off");
        auto wec = awaitOp(ioc_, sock_, t_.transfer, [&](auto h) {
          sock_.async_wait(local::socket::wait_read, [h](const error_code& e) mutable { h(e, 0); });
        });
        if (wec) brokeOff("the request's body broke off");
      }
    }
    // The parser reads into what the buffer has room for, at least 512
    // bytes: after a small header that would be one read per 512 bytes of
    // an upload.
    if (buf_.capacity() < bodyReads) buf_.reserve(bodyReads);
    bp_.get().body().data = out;
    bp_.get().body().size = n;
    auto rec = awaitOp(ioc_, sock_, t_.transfer, [&](auto h) { http::async_read(sock_, buf_, bp_, h); });
    if (rec && rec != http::error::need_buffer) brokeOff("the request's body broke off");
    return n - bp_.get().body().size;
  }

  // The body was read to its end, and nothing broke off.
  bool whole() const { return !broken_ && (direct_ ? left_ == 0 : bp_.is_done()); }

 private:
  [[noreturn]] void brokeOff(const char* why) {
    broken_ = true;
    throw std::runtime_error(why);
  }

  asio::io_context& ioc_;
  local::socket& sock_;
  beast::flat_buffer& buf_;
  const WebTimes& t_;
  bool awaitsContinue_;
  const bool direct_;
  uint64_t left_;
  http::request_parser<http::buffer_body> bp_;
  bool broken_ = false;
};

// The file manager: one request under "/files-api/" and its answer. True
// when the connection goes on with its next request.
bool filesFlow(FilesRegistry& files, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               const WebTimes& t, http::request_parser<http::empty_body>& hp, const std::string& route,
               const std::string& query) {
  auto& req = hp.get();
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
  BodyReader body(ioc, sock, buf, t, hp);
  fr.body = [&body](char* out, std::size_t n) { return body.read(out, n); };
  HttpReply reply(ioc, sock, t, version, keepAlive);
  try {
    files.Handle(fr, reply);
  } catch (const std::exception&) {
    return false;
  }
  return keepAlive && reply.complete() && body.whole();
}

// Runs `flow` on a thread of its own while this thread, the stream's owner,
// runs the owner's loop; the loop ends once the flow is over. A flow that
// fails, or a thread that cannot be had, ends this connection alone.
void besideOwner(Server& srv, WsOwner& owner, const std::function<void()>& flow) {
  std::thread t;
  try {
    t = std::thread([&] {
      try {
        flow();
      } catch (const std::exception& e) {
        srv.log(std::string("web session failed: ") + e.what());
      }
      owner.finish();
    });
  } catch (const std::system_error& e) {
    srv.log(std::string("web session refused: no thread for it (") + e.what() + ")");
    return;
  }
  owner.run();
  t.join();
}

// A hello that does not parse or holds no well-formed token.
void refuseHello(WsOwner& owner, const WebTimes& t) {
  owner.submit(WsOwner::text, errorMessage("invalid_request"), t.write);
  owner.submit(WsOwner::close, "", t.write);
}

// Live observation of a running session.
void observationFlow(Server& srv, WsOwner& owner, const WebTimes& t, const webHello& hello,
                     const std::string& address) {
  ObserveDeps d{*srv.backend, srv.live, srv.Logf, srv.AuthFailed, t.observe};
  wsView view(owner, t);
  observe(d, view, hello.token, address);
  owner.submit(WsOwner::close, "", t.write);
}

// The web terminal: the grant behind the token, then a shell session.
void terminalFlow(Server& srv, WsOwner& owner, const WebTimes& t, const webHello& hello,
                  const std::string& address) {
  WebGrant g;
  try {
    g = srv.backend->WebConsume(hello.token, address);
  } catch (const std::exception& e) {
    g.err = e.what();
  }
  if (!g.err.empty() || g.identity.empty()) {
    srv.log("web terminal refused from " + address);
    if (srv.AuthFailed) srv.AuthFailed(address);
    owner.submit(WsOwner::text, errorMessage("denied"), t.write);
    owner.submit(WsOwner::close, "", t.write);
    return;
  }
  auto resize = std::make_shared<ResizeQueue>();
  // Shared with the owner's gone signal, which may come after the session
  // returned.
  auto term = std::make_shared<wsTerminal>(owner, t);
  owner.onResize = [resize](uint16_t c, uint16_t r) { resize->offer(clamp(c), clamp(r)); };
  owner.startReading(true, [term] { term->raiseGone(); });
  owner.startPinger();
  Caller c{g.identity, g.server, address, ""};
  Shell(srv, *term, c, "web", sanitizeTerm(hello.term), clamp(hello.cols), clamp(hello.rows), resize);
}

// The WebSocket endpoint: the address's limit, the origin, the upgrade and
// the hello, then the flow the hello asks for. The connection ends with it.
void webSocket(Server& srv, const WebTimes& t, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               http::request<http::empty_body>& req) {
  const std::string address = clientIP(header(req, "X-Real-IP"), "");
  if (!srv.webLimit.Acquire(address)) {
    plainAnswer(ioc, sock, t, req.version(), http::status::too_many_requests, "too many connections\n");
    return;
  }
  Slot slot{srv.webLimit, address};
  if (!originMatches(field(req, http::field::origin), field(req, http::field::host))) {
    plainAnswer(ioc, sock, t, req.version(), http::status::forbidden, "Forbidden\n");
    return;
  }
  if (!websocket::is_upgrade(req)) {
    plainAnswer(ioc, sock, t, req.version(), http::status::bad_request, "Bad Request\n");
    return;
  }
  WsOwner::Ws ws(std::move(sock));
  ws.read_message_max(65536);
  // The handshake answer names no library and version.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tavrion-bastion"); }));
  ws.write_buffer_bytes(4096);
  auto& low = beast::get_lowest_layer(ws);
  auto ec = awaitOp(ioc, low, t.request, [&](auto h) {
    ws.async_accept(req, [h](const error_code& e) mutable { h(e, 0); });
  });
  if (ec) return;

  std::optional<webHello> hello;
  ec = awaitOp(
      ioc, low, t.hello, [&](auto h) { ws.async_read(buf, h); }, true);
  if (ec == asio::error::operation_aborted) {
    // No hello in time. The stream cannot write after a cancelled read,
    // so the answer and the close go out as the two frames they are.
    std::string last = errorMessage("invalid_request");
    std::string frames;
    frames += char(0x81);
    frames += char(last.size());
    frames += last;
    frames += std::string("\x88\x02\x03\xe8", 4);
    awaitOp(ioc, low, t.write, [&](auto h) { asio::async_write(low, asio::buffer(frames.data(), frames.size()), h); });
    return;
  }
  if (!ec) {
    hello = parseHello(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
  }
  WsOwner owner(ioc, ws, t);
  if (!hello || !tokenOK(hello->token))
    besideOwner(srv, owner, [&] { refuseHello(owner, t); });
  else if (hello->observe)
    besideOwner(srv, owner, [&] { observationFlow(srv, owner, t, *hello, address); });
  else
    besideOwner(srv, owner, [&] { terminalFlow(srv, owner, t, *hello, address); });
}

}  // namespace

// A connection's place among those waiting for a request's header, held
// from its accept (or the end of its previous answer) to its header.
struct WebHandler::Waiting {
  WebHandler& h;
  bool held;
  ~Waiting() { leave(); }
  void leave() {
    if (held) h.leaveWaiting();
    held = false;
  }
};

bool WebHandler::takeWaiting() {
  std::string said;
  {
    std::lock_guard l(waitMu_);
    if (waiting_ < waitingLimit) {
      ++waiting_;
      return true;
    }
    if (refused_++ == 0)
      said = "web: connections closed at once while " + std::to_string(waiting_) +
             " wait for their request's header";
  }
  if (!said.empty()) srv_.log(said);
  return false;
}

void WebHandler::leaveWaiting() {
  std::string said;
  {
    std::lock_guard l(waitMu_);
    --waiting_;
    // Said again once the wait has cleared to half the limit, so that a
    // flood that goes on gives a line now and then, not one per
    // connection.
    if (refused_ > 0 && waiting_ <= waitingLimit / 2) {
      said = "web: " + std::to_string(refused_) + " connections were closed at once while " +
             std::to_string(waitingLimit) + " waited for their request's header";
      refused_ = 0;
    }
  }
  if (!said.empty()) srv_.log(said);
}

void WebHandler::Serve(int listener, int stopFd) {
  ::net::AcceptLoop(listener, stopFd, "web", srv_.Logf, [this](int fd) {
    // What a flood of connections that never finish their header could
    // otherwise take: a thread each, until the daemon has none left for
    // the sessions it serves.
    if (!takeWaiting()) {
      ::close(fd);
      return;
    }
    try {
      conns_.start([this, fd] { handle(fd); });
    } catch (const std::system_error&) {
      leaveWaiting();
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
  // Taken by the accept.
  Waiting waiting{*this, true};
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
      // A connection kept for its next request waits for a header again;
      // when too many do, it is closed as a server closes an idle one.
      if (!waiting.held && !(waiting.held = takeWaiting())) return;
      http::request_parser<http::empty_body> hp;
      hp.header_limit(16384);
      // The upload's own limit applies (and answers 413); the parser's
      // default would refuse every body over a megabyte.
      hp.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto ec = awaitOp(ioc, sock, times_.request, [&](auto h) { http::async_read_header(sock, buf, hp, h); });
      if (ec) return;
      waiting.leave();
      auto& req = hp.get();
      std::string target(req.target());
      std::string route = target.substr(0, target.find('?'));
      std::string query = route.size() < target.size() ? target.substr(route.size() + 1) : "";

      if (route == "/files-api") {
        plainAnswer(ioc, sock, times_, req.version(), http::status::moved_permanently, "", "/files-api/");
        return;
      }
      if (route.rfind("/files-api/", 0) == 0) {
        if (filesFlow(files_, ioc, sock, buf, times_, hp, route, query)) continue;
        return;
      }
      webSocket(srv_, times_, ioc, sock, buf, req);
      return;
    }
  } catch (const std::exception& e) {
    srv_.log(std::string("web connection: ") + e.what());
  }
}

}  // namespace bastion
