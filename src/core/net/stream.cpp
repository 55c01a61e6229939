#include "core/net/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/openssl/start.hpp"

namespace net {

namespace {

using io::pollTimeout;

std::string sysText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

std::string sslErrorText(const std::string& fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Stream::Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  // A peer that went away must give a failed write, not end the program.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  if (ssl_) SSL_set_fd(ssl_, fd_);
}

Stream::~Stream() {
  close();
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

void Stream::close() noexcept {
  if (closed_.exchange(true)) return;
  // A close alert when nobody is in the middle of a write; never wait for
  // a lock, a writer may sit in poll() until its deadline.
  if (ssl_) {
    std::unique_lock<std::mutex> w(wmu_, std::try_to_lock);
    std::unique_lock<std::mutex> l(mu_, std::defer_lock);
    if (w.owns_lock()) l.try_lock();
    if (l.owns_lock() && !fatal_ && !finished_ && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void Stream::finish() noexcept {
  if (closed_) return;
  std::lock_guard<std::mutex> w(wmu_);
  std::lock_guard<std::mutex> l(mu_);
  if (finished_) return;
  finished_ = true;
  if (ssl_ && !fatal_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

X509* Stream::peerCertificate() const { return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr; }

bool Stream::wait(short events, Deadline d) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, pollTimeout(d));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the next call reports the socket's error
    if (Clock::now() >= d) return false;
  }
}

void Stream::fail(int sslError, const char* what) {
  fatal_ = true;
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) throw Error(Error::io, sysText(what, errno));
  unsigned long code = ERR_peek_last_error();
  throw Error(Error::io, std::string(what) + ": " + sslErrorText("TLS failure"), code);
}

void Stream::handshake(Deadline d) {
  if (!ssl_) return;
  for (;;) {
    short events;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) throw Error(Error::closed, "use of closed connection");
      ERR_clear_error();
      errno = 0;
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return;
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else if (e == SSL_ERROR_SYSCALL && errno == 0) {
        fatal_ = true;
        throw Error(Error::eof, "tls: connection closed during the handshake");
      } else
        fail(e, "tls");
    }
    if (!wait(events, d)) throw Error(Error::timeout, "tls: handshake timed out");
  }
}

std::size_t Stream::read(char* buf, std::size_t n, Deadline d) {
  if (n == 0) return 0;
  n = std::min<std::size_t>(n, 1 << 20);
  for (;;) {
    if (closed_) throw Error(Error::closed, "use of closed connection");
    short events = POLLIN;
    if (!ssl_) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == ECONNRESET) return 0;
      if (errno != EAGAIN && errno != EINTR) throw Error(Error::io, sysText("read", errno));
    } else {
      std::lock_guard<std::mutex> l(mu_);
      ERR_clear_error();
      errno = 0;
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      if (got > 0) return static_cast<std::size_t>(got);
      int e = SSL_get_error(ssl_, got);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else if (e != SSL_ERROR_WANT_READ) {
        // A peer that closes without a TLS close alert ends the stream too.
        if ((e == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) ||
            (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          fatal_ = true;
          ERR_clear_error();
          if (closed_) throw Error(Error::closed, "use of closed connection");
          return 0;
        }
        if (closed_) {
          ERR_clear_error();
          throw Error(Error::closed, "use of closed connection");
        }
        fail(e, "read");
      }
    }
    if (!wait(events, d)) throw Error(Error::timeout, "read: i/o timeout");
  }
}

void Stream::writeAll(std::string_view data, Deadline d) {
  std::lock_guard<std::mutex> w(wmu_);
  try {
    while (!data.empty()) {
      if (closed_) throw Error(Error::closed, "use of closed connection");
      short events = POLLOUT;
      if (!ssl_) {
        ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put > 0) {
          data.remove_prefix(static_cast<std::size_t>(put));
          continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) throw Error(Error::io, sysText("write", errno));
      } else {
        std::lock_guard<std::mutex> l(mu_);
        ERR_clear_error();
        errno = 0;
        // After a wanted retry OpenSSL expects the same buffer and length.
        int put = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (put > 0) {
          data.remove_prefix(static_cast<std::size_t>(put));
          continue;
        }
        int e = SSL_get_error(ssl_, put);
        if (e == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE) {
          if (closed_) throw Error(Error::closed, "use of closed connection");
          fail(e, "write");
        }
      }
      // A write that wants to read first waits in short turns: a reader of
      // the stream may take the bytes it waits for.
      Deadline until = events == POLLIN ? std::min(d, Clock::now() + std::chrono::milliseconds(10)) : d;
      if (!wait(events, until) && Clock::now() >= d) throw Error(Error::timeout, "write: i/o timeout");
    }
  } catch (const Error&) {
    // What was written of the buffer cannot be taken back: the stream is cut.
    {
      std::lock_guard<std::mutex> l(mu_);
      fatal_ = true;
    }
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    throw;
  }
}

Context ClientContext(const std::string& caFile) {
  openssl::LoadConfig();
  ERR_clear_error();
  Context ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error(Error::io, "tls: " + sslErrorText("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                          : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  if (ok != 1) {
    unsigned long code = ERR_peek_last_error();
    throw Error(Error::io, "tls: trusted authorities: " + sslErrorText("cannot be loaded"), code);
  }
  return ctx;
}

namespace {

// A stream over `fd` with a TLS object of `ctx` on one side of the
// handshake; the stream owns the socket whatever the outcome.
std::unique_ptr<Stream> tlsStream(SSL_CTX* ctx, int fd, bool client) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    throw Error(Error::io, "tls: " + sslErrorText("cannot create a connection"));
  }
  if (client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return std::make_unique<Stream>(fd, ssl);
}

}  // namespace

std::unique_ptr<Stream> ConnectTLS(SSL_CTX* ctx, int fd, const std::string& host, Deadline d) {
  auto s = tlsStream(ctx, fd, true);
  SSL* ssl = s->ssl();
  in6_addr a6;
  in_addr a4;
  bool literal = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                       : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  // Without the name to check, any certificate of a trusted authority
  // would do: better no connection.
  if (!named) throw Error(Error::io, "tls: cannot check the server's name " + host);
  s->handshake(d);
  return s;
}

std::unique_ptr<Stream> AcceptTLS(SSL_CTX* ctx, int fd, Deadline d) {
  auto s = tlsStream(ctx, fd, false);
  s->handshake(d);
  return s;
}

}  // namespace net
