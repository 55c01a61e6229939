#include "bastion/web/web_handler.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>

#include "bastion/server.hpp"
#include "bastion/web/http_exchange.hpp"
#include "bastion/web/ws_flows.hpp"
#include "core/net/listener.hpp"

namespace bastion {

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
