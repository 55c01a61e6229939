// The agent's TLS client connections: the core's stream, dialled and
// handshaken under one deadline, its failures in the words the operator
// sees.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/net/stream.hpp"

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

// Connects to host:port and completes the handshake before `deadline`.
// `serverName` is sent as SNI when not empty. `prepare` may adjust the SSL
// object (host checks) before the handshake. Throws Error.
std::unique_ptr<net::Stream> dialTLS(SSL_CTX* ctx, const std::string& host, const std::string& port,
                                     const std::string& serverName, Deadline deadline,
                                     void (*prepare)(SSL*, void*) = nullptr, void* arg = nullptr);

// A failure of the stream after the handshake in the same words: "timed
// out", or "tls: " and the system's reason.
Error streamError(const net::Error& e);

// The text of the newest OpenSSL error, or `fallback`.
std::string sslErrorText(const std::string& fallback);

}  // namespace agent
