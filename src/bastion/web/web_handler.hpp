// The daemon's web socket: HTTP behind the front web server. Paths under
// "/files-api/" go to the file manager; every other path is the WebSocket
// endpoint of the browser terminal and of live observation.
//
// Each connection has one thread that owns its stream and does every read
// and write on it (an Asio loop of its own); the shell engine and the
// observer's view run on a second thread and hand their messages to the
// owner through a queue.
//
// This handler accepts the connections and reads each request's header;
// http_exchange.hpp holds the HTTP side (the file manager's exchange) and
// ws_flows.hpp the WebSocket endpoint.
#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "bastion/files_session.hpp"
#include "bastion/observe.hpp"
#include "core/workers/workers.hpp"

namespace bastion {

class Server;

struct WebTimes {
  std::chrono::milliseconds hello{10000};       // for the first message
  std::chrono::milliseconds silence{90000};     // read deadline once running
  std::chrono::milliseconds write{30000};       // for every message
  std::chrono::milliseconds ping{30000};        // between pings
  std::chrono::milliseconds pingWrite{10000};   // for a ping
  std::chrono::milliseconds request{10000};     // an HTTP request's header
  std::chrono::milliseconds transfer{120000};   // one chunk of a body, either way
  ObserveTimes observe;
};

class WebHandler {
 public:
  // Connections waiting for a request's header, each on a thread of its
  // own, at most: a browser's request behind the front web server comes
  // whole at once, so these are few but in a flood of connections that
  // send half a header and wait. One more is closed as it is accepted;
  // those past their header (running sessions) are not touched.
  static constexpr std::size_t waitingLimit = 128;

  WebHandler(Server& srv, FilesRegistry& files, WebTimes times = {}) : srv_(srv), files_(files), times_(times) {}
  // Joins every connection's threads.
  ~WebHandler() = default;

  // Accepts on the Unix socket `listener` until `stopFd` is readable, then
  // shuts every open connection down and waits for them to end.
  void Serve(int listener, int stopFd);
  // Serves one accepted connection to its end; owns `fd`.
  void handle(int fd);

  std::size_t running() { return conns_.running(); }

 private:
  struct Waiting;
  // A place among the connections waiting for a header; false when all
  // are taken.
  bool takeWaiting();
  void leaveWaiting();

  Server& srv_;
  FilesRegistry& files_;
  WebTimes times_;
  // The accepted sockets still open; the handler's own descriptor of each
  // is closed (and taken out) only under `openMu_`, so a stop never shuts
  // down a number that a new connection already reuses.
  std::mutex openMu_;
  std::set<int> open_;
  bool stopping_ = false;
  std::mutex waitMu_;
  std::size_t waiting_ = 0;
  // Closed at once since the limit was last reached; 0 when it was not.
  std::size_t refused_ = 0;
  workers::Workers conns_;
};

}  // namespace bastion
