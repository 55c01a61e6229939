#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/net/dial.hpp"
#include "core/selfupdate/updater.hpp"

namespace selfupdate {

namespace {

using Clock = std::chrono::steady_clock;

std::string sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + (e ? buf : "connection closed");
}

// One TLS connection under one deadline: every wait is bounded by it.
class Conn {
 public:
  Conn(const std::string& host, const std::string& port, const std::string& caFile, Clock::time_point deadline)
      : deadline_(deadline) {
    fd_ = net::dialPreferIPv6(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port,
                              deadline);
    // Non-blocking, so that every wait below is bounded by the deadline.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw Error(sslError("tls"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if ((caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_) : SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr)) != 1)
      throw Error(sslError("tls: trusted authorities"));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    while (true) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      wait(SSL_get_error(ssl_, rc), "tls handshake with " + host);
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view s) {
    while (!s.empty()) {
      int rc = SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      if (rc > 0) {
        s.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      wait(SSL_get_error(ssl_, rc), "write");
    }
  }
  // 0 at the end of the stream.
  std::size_t read(char* buf, std::size_t len) {
    while (true) {
      int rc = SSL_read(ssl_, buf, static_cast<int>(len));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // A server that closes without close_notify ends a Connection: close answer too.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
      if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      wait(e, "read");
    }
  }

 private:
  void wait(int e, const std::string& what) {
    short ev;
    if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
    else throw Error(sslError(what));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) throw Error(what + ": time limit reached");
    pollfd p{fd_, ev, 0};
    if (::poll(&p, 1, static_cast<int>(left)) == 0) throw Error(what + ": time limit reached");
  }
  Clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

Get HttpsGet(std::string caFile) {
  return [caFile](const std::string& url, std::chrono::seconds limit, std::size_t cap) {
    if (url.rfind("https://", 0) != 0) throw Error("not an https:// address");
    std::string rest = url.substr(8);
    std::string authority = rest.substr(0, rest.find('/'));
    std::string target = authority.size() < rest.size() ? rest.substr(authority.size()) : "/";
    if (authority.empty() || authority.find('@') != std::string::npos ||
        target.find_first_of(" \r\n") != std::string::npos)
      throw Error("malformed address");
    std::string host = authority, port = "443";
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) throw Error("malformed address");
      host = authority.substr(1, close - 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    Conn c(host, port, caFile, Clock::now() + limit);
    c.write("GET " + target + " HTTP/1.1\r\nHost: " + authority +
            "\r\nUser-Agent: tavrion-updater\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    // Headers first, at most 64 KiB of them.
    std::string head;
    char buf[65536];
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 65536) throw Error("the answer's headers are too long");
      std::size_t n = c.read(buf, sizeof buf);
      if (n == 0) throw Error("the connection closed before the answer");
      head.append(buf, n);
    }
    std::string body = head.substr(end + 4);
    head.resize(end);
    Response r;
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) throw Error("not an HTTP answer");
    r.status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    // Read to the end of the stream, one byte past the cap at most.
    while (body.size() <= cap) {
      std::size_t n = c.read(buf, sizeof buf);
      if (n == 0) break;
      body.append(buf, n);
    }
    if (chunked) {
      std::string out;
      std::size_t pos = 0;
      while (true) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) {
          if (out.size() > cap) break;
          throw Error("a chunked answer ended early");
        }
        std::size_t size = std::strtoull(body.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        out.append(body, pos, size);
        if (out.size() > cap) break;
        pos += size + 2;
        if (pos > body.size()) throw Error("a chunked answer ended early");
      }
      body = std::move(out);
    }
    r.body = std::move(body);
    return r;
  };
}

}  // namespace selfupdate
