#include "api-standin/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "api-standin/http.hpp"
#include "core/net/dial.hpp"
#include "core/text/json.hpp"

namespace standin {

namespace {

int msLeft(Clock::time_point d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events`; false when the deadline passes.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "error " + std::to_string(e);
}

// One TLS connection over a non-blocking socket, every step bounded.
class Conn {
 public:
  Conn(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) {
    if (ssl_) SSL_set_fd(ssl_, fd_);
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool accept(Clock::time_point deadline) {
    if (!ssl_) return false;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!wait(rc, deadline)) return false;
    }
  }
  // Bytes read; 0 at the end of the stream; -1 on failure or time-out.
  long read(char* buf, int n, Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      int rc = SSL_read(ssl_, buf, n);
      if (rc > 0) return rc;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait(rc, deadline)) return -1;
    }
  }
  bool writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ERR_clear_error();
      int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      int rc = SSL_write(ssl_, data.data(), chunk);
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      if (!wait(rc, deadline)) return false;
    }
    return true;
  }
  void shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }

 private:
  bool wait(int rc, Clock::time_point deadline) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return waitFd(fd_, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE: return waitFd(fd_, POLLOUT, deadline);
      default: return false;
    }
  }

  int fd_;
  SSL* ssl_;
};

std::string peerAddress(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

bool transient(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
         err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

}  // namespace

std::optional<std::string> apiRequest(const std::string& token, const std::string& body, const std::string& peer) {
  text::json in = text::json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return std::nullopt;
  // The members pass as they came, whatever their type: `api exec` judges
  // the record's shape, not its front.
  text::ordered_json out;
  out["token"] = token;
  for (const char* key : {"command", "action", "args"})
    if (in.contains(key)) out[key] = in[key];
  out["remote_ip"] = peer;
  if (in.contains("data")) out["data"] = in["data"];
  return out.dump(-1, ' ', false, text::json::error_handler_t::replace);
}

std::string brokerRequest(const std::string& record, const std::string& peer) {
  text::ordered_json req;
  req["args"] = {"api", "exec"};
  req["stdin"] = record;
  req["ip"] = peer;
  req["actor"] = "";
  req["session"] = "";
  return req.dump(-1, ' ', false, text::json::error_handler_t::replace);
}

std::optional<std::string> askBroker(const std::string& socketPath, const std::string& request,
                                     Clock::time_point deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof sa.sun_path) return std::nullopt;
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string_view left = request;
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFd(fd, POLLOUT, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return answer;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!waitFd(fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

Server::Server(Options o) : o_(std::move(o)) {
  std::string port;
  if (!net::SplitHostPort(o_.listen, host_, port)) throw std::runtime_error("bad listen address " + o_.listen);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("tls: " + sslError());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_, o_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, o_.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    std::string e = sslError();
    SSL_CTX_free(ctx_);
    throw std::runtime_error("certificate " + o_.cert + " and key " + o_.key + ": " + e);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host_.empty() ? nullptr : host_.c_str(), port.c_str(), &hints, &res); rc != 0) {
    SSL_CTX_free(ctx_);
    throw std::runtime_error("listen address " + o_.listen + ": " + ::gai_strerror(rc));
  }
  listen_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listen_ >= 0) ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_ < 0 || ::bind(listen_, res->ai_addr, res->ai_addrlen) != 0 || ::listen(listen_, 128) != 0) {
    std::string e = std::strerror(errno);
    ::freeaddrinfo(res);
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("listen " + o_.listen + ": " + e);
  }
  ::freeaddrinfo(res);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
}

Server::~Server() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return active_ == 0; });
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  SSL_CTX_free(ctx_);
}

std::string Server::address() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_);
}

void Server::stop() {
  ssize_t n = ::write(stop_[1], "x", 1);
  (void)n;
}

void Server::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: give the connections in flight time
      // to end instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (transient(errno)) continue;
      return;
    }
    std::string peer = peerAddress(sa, len);
    {
      std::lock_guard<std::mutex> l(mu_);
      ++active_;
    }
    try {
      std::thread([this, fd, peer] {
        handle(fd, peer);
        std::lock_guard<std::mutex> l(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard<std::mutex> l(mu_);
      if (--active_ == 0) idle_.notify_all();
    }
  }
}

void Server::handle(int fd, std::string peer) {
  Conn c(ctx_, fd);
  const auto deadline = Clock::now() + o_.readTimeout;
  if (!c.accept(deadline)) return;
  auto answer = [&](int status, std::string_view message, std::string_view extra = "") {
    c.writeAll(response(status, "text/plain; charset=utf-8", std::string(message) + "\n", extra),
               Clock::now() + o_.readTimeout);
    c.shutdown();
  };

  std::string buf;
  Head head;
  std::size_t bodyStart = 0;
  char chunk[16384];
  for (;;) {
    HeadState st = parseHead(buf, head, bodyStart);
    if (st == HeadState::complete) break;
    if (st == HeadState::bad) return answer(400, "the request is malformed");
    if (st == HeadState::tooLarge) return answer(431, "the request head is too large");
    long n = c.read(chunk, sizeof chunk, deadline);
    if (n == 0) return;
    if (n < 0) {
      if (Clock::now() >= deadline) answer(408, "the request took too long");
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }

  Plan plan = planRequest(head);
  if (plan.status == 405) return answer(405, plan.message, "Allow: POST\r\n");
  if (plan.status != 0) return answer(plan.status, plan.message);

  std::string body = buf.substr(bodyStart, plan.length);
  while (body.size() < plan.length) {
    long n = c.read(chunk, static_cast<int>(std::min(sizeof chunk, plan.length - body.size())), deadline);
    if (n <= 0) {
      if (Clock::now() >= deadline) answer(408, "the request took too long");
      return;
    }
    body.append(chunk, static_cast<std::size_t>(n));
  }

  auto record = apiRequest(plan.token, body, peer);
  if (!record) return answer(400, "the body is not a JSON object");
  auto envelope = askBroker(o_.brokerSocket, brokerRequest(*record, peer), Clock::now() + o_.brokerTimeout);
  if (!envelope || envelope->empty()) return answer(502, "the broker gave no answer");
  c.writeAll(response(200, "application/json", *envelope), Clock::now() + o_.readTimeout);
  c.shutdown();
}

}  // namespace standin
