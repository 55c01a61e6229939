#include "agent/tls.hpp"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net/dial.hpp"
#include "core/openssl/start.hpp"

namespace agent {

namespace {

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

std::string sslErrorText(const std::string& fallback) { return net::sslErrorText(fallback); }

CtxPtr newClientContext() {
  openssl::LoadConfig();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error("tls: " + sslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

Error streamError(const net::Error& e) {
  switch (e.kind) {
    case net::Error::timeout: return Error("timed out");
    case net::Error::eof: return Error("tls: connection closed by the peer");
    default: break;
  }
  // "read: <reason>", "write: <reason>", "tls: <reason>": the step is the
  // stream's, the operator reads of TLS.
  std::string text = e.what();
  auto colon = text.find(": ");
  return Error("tls: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
}

std::unique_ptr<net::Stream> dialTLS(SSL_CTX* ctx, const std::string& host, const std::string& port,
                                     const std::string& serverName, Deadline deadline,
                                     void (*prepare)(SSL*, void*), void* arg) {
  int fd;
  try {
    fd = net::DialTCP(joinHostPort(host, port), AF_UNSPEC, deadline);
  } catch (const net::DialError& e) {
    throw Error(e.what());
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    throw Error("tls: " + sslErrorText("cannot create a connection"));
  }
  SSL_set_connect_state(ssl);
  auto s = std::make_unique<net::Stream>(fd, ssl);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (prepare) prepare(ssl, arg);
  try {
    s->handshake(deadline);
  } catch (const net::Error& e) {
    throw streamError(e);
  }
  return s;
}

}  // namespace agent
