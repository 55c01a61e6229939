#include "bastion/web/ws_flows.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/web/ws_owner.hpp"
#include "bastion/web_messages.hpp"
#include "core/text/json.hpp"

namespace bastion {

namespace {

std::string errorMessage(const char* key) { return text::Canonical(text::json{{"error", key}}); }

// Gives the address's place back however the connection ends.
struct Slot {
  PerIPLimit& limit;
  std::string address;
  ~Slot() { limit.Release(address); }
};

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

}  // namespace

void webSocket(Server& srv, const WebTimes& t, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               httpHead& req) {
  const std::string address = clientIP(headerOf(req, "X-Real-IP"), "");
  if (!srv.webLimit.Acquire(address)) {
    plainAnswer(ioc, sock, t, req.version(), http::status::too_many_requests, "too many connections\n");
    return;
  }
  Slot slot{srv.webLimit, address};
  if (!originMatches(headerOf(req, http::field::origin), headerOf(req, http::field::host))) {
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

}  // namespace bastion
