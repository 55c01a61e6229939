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

#include "api-standin/http.hpp"
#include "core/http/http.hpp"
#include "core/io/io.hpp"
#include "core/net/listener.hpp"
#include "core/net/stream.hpp"
#include "core/net/dial.hpp"
#include "core/text/json.hpp"

namespace standin {

namespace {

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "error " + std::to_string(e);
}

std::string peerAddress(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

}  // namespace

std::optional<std::string> apiRequest(const std::string& token, const std::string& body, const std::string& peer) {
  text::json in = text::ParseJSON(body);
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
  if (io::writeAll(fd, request, deadline) != io::Status::ok) return std::nullopt;
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  if (io::readUpTo(fd, answer, SIZE_MAX - 1, deadline) != io::Status::ok) return std::nullopt;
  return answer;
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
  workers_.joinAll();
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
  // A listener that fails for good ends the front with the reason; one out
  // of descriptors waits for the connections in flight to end.
  net::AcceptLoop(listen_, stop_[0], "api", o_.log, [this](int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    std::string peer = ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? peerAddress(sa, len) : "";
    try {
      workers_.start([this, fd, peer] { handle(fd, peer); });
    } catch (const std::system_error&) {
      ::close(fd);
    }
  });
}

void Server::handle(int fd, std::string peer) {
  const auto deadline = Clock::now() + o_.readTimeout;
  std::unique_ptr<net::Stream> conn;
  try {
    conn = net::AcceptTLS(ctx_, fd, deadline);
  } catch (const net::Error&) {
    return;
  }
  net::Stream& c = *conn;
  auto answer = [&](int status, std::string_view message, std::string_view extra = "") {
    http::answerAndClose(c, http::response(status, "text/plain; charset=utf-8", std::string(message) + "\n", extra),
                         Clock::now() + o_.readTimeout);
  };

  std::string buf;
  http::Head head;
  std::size_t bodyStart = 0;
  std::string body;
  Plan plan;
  try {
    switch (http::readHead(c, buf, head, bodyStart, maxHead, deadline)) {
      case http::HeadState::complete: break;
      case http::HeadState::bad: return answer(400, "the request is malformed");
      case http::HeadState::tooLarge: return answer(431, "the request head is too large");
      case http::HeadState::incomplete: return;
    }
    plan = planRequest(head);
    if (plan.status == 405) return answer(405, plan.message, "Allow: POST\r\n");
    if (plan.status != 0) return answer(plan.status, plan.message);
    body = buf.substr(bodyStart, plan.length);
    char chunk[16384];
    while (body.size() < plan.length) {
      std::size_t n = c.read(chunk, std::min(sizeof chunk, plan.length - body.size()), deadline);
      if (n == 0) return;
      body.append(chunk, n);
    }
  } catch (const net::Error& e) {
    if (e.kind == net::Error::timeout) answer(408, "the request took too long");
    return;
  }

  auto record = apiRequest(plan.token, body, peer);
  if (!record) return answer(400, "the body is not a JSON object");
  auto envelope = askBroker(o_.brokerSocket, brokerRequest(*record, peer), Clock::now() + o_.brokerTimeout);
  if (!envelope || envelope->empty()) return answer(502, "the broker gave no answer");
  http::answerAndClose(c, http::response(200, "application/json", *envelope), Clock::now() + o_.readTimeout);
}

}  // namespace standin
