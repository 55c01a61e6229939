// A blocking-style TLS client connection over a non-blocking socket, every
// step bounded by one deadline.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A failure of the exchange with its text, shown to the operator as it is.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// A client context: TLS 1.2 at least, no certificate check of its own.
CtxPtr newClientContext();

class TlsConn {
 public:
  // Connects to host:port and completes the handshake before `deadline`.
  // `serverName` is sent as SNI when not empty. `prepare` may adjust the
  // SSL object (host checks) before the handshake. Throws Error.
  TlsConn(SSL_CTX* ctx, const std::string& host, const std::string& port, const std::string& serverName,
          Deadline deadline, void (*prepare)(SSL*, void*) = nullptr, void* arg = nullptr);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  void writeAll(std::string_view data, Deadline deadline);
  // Up to n bytes; 0 at the end of the stream. Throws Error on failure or
  // when the deadline passes.
  std::size_t read(char* buf, std::size_t n, Deadline deadline);

  SSL* ssl() const { return ssl_; }

 private:
  void close();
  // Waits for the socket as OpenSSL asks after `rc`; false when the call
  // failed for good (err set).
  bool waitFor(int rc, Deadline deadline, std::string& err);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// The text of the newest OpenSSL error, or `fallback`.
std::string sslErrorText(const std::string& fallback);

}  // namespace agent
