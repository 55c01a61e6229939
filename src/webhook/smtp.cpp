// The mail sender: a small SMTP client over a socket and OpenSSL, written
// here so that every failure has its own text and the whole conversation
// one deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include "core/openssl/start.hpp"
#include "webhook/senders.hpp"
#include "webhook/smtp_reply.hpp"

namespace webhook {

namespace {

using Clock = std::chrono::steady_clock;

struct IOError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

void waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return;
    if (n == 0) throw IOError("i/o timeout");
    if (errno != EINTR) throw IOError(std::strerror(errno));
  }
}

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    port = ntohs(s->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  port = ntohs(s->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Each resolved address in turn, judged by the guard before connecting.
// The descriptor stays non-blocking: every later wait has the deadline.
int dialGuarded(const std::string& host, int port, const Guard& guard, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) throw IOError("lookup " + host + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::string err = "no suitable address found";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string addr = addressText(ai->ai_addr);
    if (Problem p = guard("tcp", addr)) {
      err = "dial tcp " + addr + ": " + *p;
      continue;
    }
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = "dial tcp " + addr + ": " + std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      try {
        waitFor(fd, POLLOUT, deadline);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) return fd;
        err = "dial tcp " + addr + ": " + std::strerror(soerr);
      } catch (const IOError& e) {
        err = "dial tcp " + addr + ": " + e.what();
      }
    } else {
      err = "dial tcp " + addr + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (msLeft(deadline) == 0) break;
  }
  throw IOError(err);
}

std::string tlsError(SSL* ssl) {
  long v = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (v != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + buf;
}

// One connection to the relay: a socket, TLS once started, the deadline of
// the conversation, and the bytes read but not yet used.
class Conn {
 public:
  Conn(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void startTLS(const std::string& host, const Options& opts) {
    openssl::LoadConfig();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw IOError(tlsError(nullptr));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    int ok = opts.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                  : SSL_CTX_load_verify_locations(ctx_, opts.caFile.c_str(), nullptr);
    if (ok != 1) throw IOError("tls: loading the trusted certificates failed");
    ssl_ = SSL_new(ctx_);
    if (!ssl_) throw IOError(tlsError(nullptr));
    SSL_set_fd(ssl_, fd_);
    // The certificate must name the configured host: a name, or an address.
    in6_addr a6;
    in_addr a4;
    bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    ERR_clear_error();
    while (true) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ) waitFor(fd_, POLLIN, deadline_);
      else if (e == SSL_ERROR_WANT_WRITE) waitFor(fd_, POLLOUT, deadline_);
      else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && SSL_get_verify_result(ssl_) == X509_V_OK)
        throw IOError("tls: the connection was closed during the handshake");
      else throw IOError(tlsError(ssl_));
    }
    in_.clear();
  }

  void write(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        ERR_clear_error();
        int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (rc <= 0) {
          int e = SSL_get_error(ssl_, rc);
          if (e == SSL_ERROR_WANT_READ) waitFor(fd_, POLLIN, deadline_);
          else if (e == SSL_ERROR_WANT_WRITE) waitFor(fd_, POLLOUT, deadline_);
          else throw IOError(tlsError(ssl_));
          continue;
        }
        n = rc;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            waitFor(fd_, POLLOUT, deadline_);
            continue;
          }
          throw IOError(std::strerror(errno));
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Reply reply() {
    while (true) {
      Reply r;
      std::size_t used = 0;
      std::string why;
      switch (ParseReply(in_, r, used, why)) {
        case ReplyState::Done:
          in_.erase(0, used);
          return r;
        case ReplyState::Malformed:
          throw IOError(why);
        case ReplyState::Incomplete:
          fill();
      }
    }
  }

  // One command and its reply, which must carry the expected code (or, with
  // `alt`, that one).
  Reply cmd(std::string_view line, int want, int alt = 0) {
    if (!line.empty()) write(std::string(line) + "\r\n");
    Reply r = reply();
    if (r.code != want && (alt == 0 || r.code != alt)) throw IOError(r.Text());
    return r;
  }

 private:
  void fill() {
    char buf[4096];
    while (true) {
      long n;
      if (ssl_) {
        ERR_clear_error();
        int rc = SSL_read(ssl_, buf, sizeof buf);
        if (rc <= 0) {
          int e = SSL_get_error(ssl_, rc);
          if (e == SSL_ERROR_WANT_READ) waitFor(fd_, POLLIN, deadline_);
          else if (e == SSL_ERROR_WANT_WRITE) waitFor(fd_, POLLOUT, deadline_);
          else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) throw IOError("EOF");
          else throw IOError(tlsError(ssl_));
          continue;
        }
        n = rc;
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            waitFor(fd_, POLLIN, deadline_);
            continue;
          }
          throw IOError(std::strerror(errno));
        }
        if (n == 0) throw IOError("EOF");
      }
      in_.append(buf, static_cast<std::size_t>(n));
      return;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

// EHLO and the extensions it lists (upper-case keywords); HELO when EHLO is
// refused, with no extensions.
std::set<std::string> hello(Conn& c) {
  std::set<std::string> ext;
  Reply r;
  try {
    r = c.cmd("EHLO localhost", 250);
  } catch (const IOError&) {
    c.cmd("HELO localhost", 250);
    return ext;
  }
  for (std::size_t i = 1; i < r.lines.size(); i++) {
    std::string word = r.lines[i].substr(0, r.lines[i].find(' '));
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ext.insert(word);
  }
  return ext;
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Line ends of RFC 5321 and dot-stuffing: every line feed becomes CRLF, a
// line that starts with a dot gets a second one, and the end mark follows.
std::string dataBlock(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 16 + 8);
  bool lineStart = true;
  for (char c : m) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n') {
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      lineStart = true;
    } else {
      out += c;
      lineStart = false;
    }
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

Problem sendMail(std::string_view hostView, int port, std::string_view encryption, std::string_view username,
                 std::string_view password, std::string_view from, std::string_view to, std::string_view message,
                 const Options& opts) {
  std::string host(hostView);
  std::string relay = host + ":" + std::to_string(port);
  for (std::string_view line : {from, to})
    if (line.find_first_of("\r\n") != std::string_view::npos) return "smtp: A line must not contain CR or LF";

  int fd;
  try {
    fd = dialGuarded(host, port, guardedDialer(false), Clock::now() + std::chrono::seconds(10));
  } catch (const IOError& e) {
    return "connecting to " + relay + ": " + e.what();
  }
  Conn c(fd, Clock::now() + opts.mailConversation);

  // Only the greeting (behind TLS from the first byte, when asked) is the
  // client's start; what fails after it is told as the client reports it.
  try {
    if (encryption == "tls") c.startTLS(host, opts);
    c.cmd("", 220);
  } catch (const IOError& e) {
    return std::string("smtp client: ") + e.what();
  }
  std::set<std::string> ext;
  try {
    ext = hello(c);
  } catch (const IOError& e) {
    return std::string(e.what());
  }
  if (encryption == "starttls") {
    if (!ext.count("STARTTLS")) return "the server does not offer STARTTLS";
    try {
      c.cmd("STARTTLS", 220);
      c.startTLS(host, opts);
      ext = hello(c);
    } catch (const IOError& e) {
      return std::string("starttls: ") + e.what();
    }
  }
  if (!username.empty()) {
    if (encryption == "none") return "refusing to send a password without encryption";
    std::string cred = std::string(1, '\0') + std::string(username) + std::string(1, '\0') + std::string(password);
    try {
      c.cmd("AUTH PLAIN " + base64(cred), 235);
    } catch (const IOError& e) {
      return std::string("smtp auth: ") + e.what();
    }
  }
  try {
    std::string mail = "MAIL FROM:<" + std::string(from) + ">";
    if (ext.count("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext.count("SMTPUTF8")) mail += " SMTPUTF8";
    c.cmd(mail, 250);
    c.cmd("RCPT TO:<" + std::string(to) + ">", 250, 251);
    c.cmd("DATA", 354);
    c.write(dataBlock(message));
    c.cmd("", 250);
    c.cmd("QUIT", 221);
  } catch (const IOError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Problem sendEmail(store::Db& db, std::string_view to, std::string_view eventType, const json& params,
                  const Options& opts) {
  std::optional<store::Row> relay;
  try {
    relay = db.QueryRow("SELECT host, port, encryption, username, password, from_address FROM smtp_settings LIMIT 1");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!relay) return "no SMTP settings configured";
  if (Problem p = ValidEmail(to)) return p;
  std::string from = relay->Str(5);
  return sendMail(relay->Str(0), static_cast<int>(relay->Int(1)), relay->Str(2), relay->Str(3), relay->Str(4), from, to,
                  mailMessage(to, from, eventType, params), opts);
}

}  // namespace webhook
