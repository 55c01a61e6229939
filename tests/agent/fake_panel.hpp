// Test peers for the agent: certificates made with OpenSSL, and a TLS server
// on 127.0.0.1 that records what it is sent and answers canned HTTP.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/stream.hpp"

namespace fakepanel {

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string fingerprint() const;  // lower-case hex SHA-256 of the DER
  std::string pin() const;          // base64 SHA-256 of the public key info
  std::string pem() const;
};

// A fingerprint as people write it: capitals, a colon between bytes.
std::string upperWithColons(const std::string& hex);

// A certificate for `cn` that ends `validFor` from now (negative: already
// ended). Signed by `issuer` when given, else by itself as an authority;
// `key` reuses a key.
Identity MakeCert(const std::string& cn, std::chrono::seconds validFor, const Identity* issuer = nullptr,
                  std::shared_ptr<EVP_PKEY> key = nullptr);

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string raw;         // written as it is instead of a built answer
  bool noAnswer = false;   // keep the connection open and say nothing
};

inline Reply Answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
inline Reply Raw(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  return r;
}

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  Server(const Identity& id, Handler handler);
  ~Server();
  int port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  void loop();
  void serve(int fd);

  Identity id_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A TLS listener on 127.0.0.1 (a stand-in bastion): each accepted
// connection is handed, once its handshake is done, to `serve` in a thread
// of its own.
class TlsListener {
 public:
  using Serve = std::function<void(std::shared_ptr<tunnel::Stream>)>;
  TlsListener(const Identity& id, Serve serve);
  ~TlsListener();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop();
  Serve serve_;
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> served_;
};

// An envelope of the agents' API with one item.
std::string Success(const std::string& itemJSON);
std::string Failure(const std::string& key);

}  // namespace fakepanel
