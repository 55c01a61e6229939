// tavrion-api-standin stands in for the panel's HTTP API front, a web
// application outside this program, so that the tests and the demo can
// drive the agents' road whole: HTTPS POST /api with the header
// X-Api-Token, turned into the API request record and handed to the
// broker's api socket as `api exec`, the envelope answered as it came.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/workers/workers.hpp"

namespace standin {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string listen = "127.0.0.1:2304";  // host:port, [v6]:port; port 0 picks one
  std::string cert, key;                  // PEM files
  std::string brokerSocket = "/run/tavrion/api.sock";
  // The time a client has for its handshake and request, and for reading
  // the answer.
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds brokerTimeout{120000};
  // Where the listener's passing troubles are told (out of descriptors);
  // none when empty.
  std::function<void(const std::string&)> log;
};

// The API request record for `api exec`: the token from the header, the
// body's command, action, args and data as they came, the peer's address.
// nullopt when the body is not a JSON object.
std::optional<std::string> apiRequest(const std::string& token, const std::string& body, const std::string& peer);

// The broker request that runs `api exec` with the record on its input.
std::string brokerRequest(const std::string& record, const std::string& peer);

// One exchange on the broker's socket: the request, a half-close, the answer
// to the end. nullopt when the socket cannot be reached, fails, or the
// deadline passes first.
std::optional<std::string> askBroker(const std::string& socketPath, const std::string& request,
                                     Clock::time_point deadline);

class Server {
 public:
  // Loads the certificate and binds; throws std::runtime_error.
  explicit Server(Options o);
  // Waits for the connections still being served.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string address() const;
  // Accepts until `stop`; each connection in a thread of its own.
  void serve();
  // Safe from a signal handler.
  void stop();

 private:
  void handle(int fd, std::string peer);

  Options o_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::string host_;
  workers::Workers workers_;
};

}  // namespace standin
