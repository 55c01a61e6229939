#include "agent/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/dial.hpp"

namespace agent {

namespace {

int msLeft(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

std::string sslErrorText(const std::string& fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(buf);
}

CtxPtr newClientContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error("tls: " + sslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

TlsConn::TlsConn(SSL_CTX* ctx, const std::string& host, const std::string& port, const std::string& serverName,
                 Deadline deadline, void (*prepare)(SSL*, void*), void* arg) {
  try {
    fd_ = net::DialTCP(joinHostPort(host, port), AF_UNSPEC, deadline);
  } catch (const net::DialError& e) {
    throw Error(e.what());
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    close();
    throw Error("tls: " + sslErrorText("cannot create a connection"));
  }
  SSL_set_fd(ssl_, fd_);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
  if (prepare) prepare(ssl_, arg);
  std::string err;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    if (!waitFor(rc, deadline, err)) {
      close();
      throw Error(err);
    }
  }
}

TlsConn::~TlsConn() { close(); }

void TlsConn::close() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
}

bool TlsConn::waitFor(int rc, Deadline deadline, std::string& err) {
  int e = SSL_get_error(ssl_, rc);
  short events;
  if (e == SSL_ERROR_WANT_READ) events = POLLIN;
  else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  else {
    if (e == SSL_ERROR_SYSCALL && errno != 0) err = std::string("tls: ") + std::strerror(errno);
    else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) err = "tls: connection closed by the peer";
    else err = "tls: " + sslErrorText("handshake failed");
    return false;
  }
  pollfd p{fd_, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    err = n == 0 ? "timed out" : std::string("poll: ") + std::strerror(errno);
    return false;
  }
}

void TlsConn::writeAll(std::string_view data, Deadline deadline) {
  std::string err;
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (!waitFor(n, deadline, err)) throw Error(err);
  }
}

std::size_t TlsConn::read(char* buf, std::size_t n, Deadline deadline) {
  std::string err;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (got > 0) return static_cast<std::size_t>(got);
    int e = SSL_get_error(ssl_, got);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that closes without a TLS close alert ends the stream too.
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return 0;
    }
    if (!waitFor(got, deadline, err)) throw Error(err);
  }
}

}  // namespace agent
