#include "bastion/broker_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace bastion {

namespace {

using namespace std::chrono_literals;

constexpr auto connectTimeout = 3s;
constexpr auto exchangeTimeout = 20s;
constexpr std::size_t maxAnswer = 1048576;
constexpr auto resolveTTL = 30s;
constexpr auto refusalTTL = 5s;
constexpr std::size_t maxCacheEntries = 2000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string sysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Waits until `fd` is ready for `events` or the deadline passes; an error
// text, empty when ready.
std::string waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const char* what) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::string(what) + ": i/o timeout";
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return "";
    if (n < 0 && errno != EINTR) return sysError(what, errno);
  }
}

}  // namespace

BrokerBackend::Exchange BrokerBackend::call(const std::string& stdinText, const std::vector<std::string>& args) {
  Exchange x;
  sockaddr_un addr{};
  if (Socket.size() >= sizeof(addr.sun_path)) {
    x.err = errUnreachable;
    return x;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    x.err = sysError("socket", errno);
    return x;
  }
  // A blocking connect to a Unix socket waits for room in the listener's
  // queue as long as the send timeout allows.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(connectTimeout).count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, Socket.data(), Socket.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    x.err = errUnreachable;
    return x;
  }
  const auto deadline = std::chrono::steady_clock::now() + exchangeTimeout;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

  text::json request = {{"actor", "bastion"}, {"args", args}, {"ip", ""}, {"session", ""}, {"stdin", stdinText}};
  std::string out = text::Compact(request, true);
  for (std::size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::string e = waitFor(fd.get(), POLLOUT, deadline, "write"); !e.empty()) {
        x.err = e;
        return x;
      }
      continue;
    }
    x.err = sysError("write", errno);
    return x;
  }
  // The broker reads the request to its end.
  ::shutdown(fd.get(), SHUT_WR);

  std::string in;
  char buf[16384];
  while (in.size() < maxAnswer) {
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, maxAnswer - in.size()), 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (std::string e = waitFor(fd.get(), POLLIN, deadline, "read"); !e.empty()) {
        x.err = e;
        return x;
      }
      continue;
    }
    x.err = sysError("read", errno);
    return x;
  }

  text::json env = text::ParseJSON(in);
  if (env.is_discarded() || !env.is_object()) {
    x.err = errUnreadable;
    return x;
  }
  auto s = env.find("success");
  x.env.success = s != env.end() && s->is_boolean() && s->get<bool>();
  if (auto r = env.find("results"); r != env.end() && r->is_object()) x.env.results = *r;
  if (auto e = env.find("errors"); e != env.end() && e->is_object())
    if (auto k = e->find("key"); k != e->end() && k->is_string()) x.env.key = k->get<std::string>();
  return x;
}

std::string BrokerBackend::field(const Envelope& env, const std::string& resource, const std::string& key) {
  if (!env.results.is_object()) return "";
  auto list = env.results.find(resource);
  if (list == env.results.end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) return "";
  auto v = (*list)[0].find(key);
  if (v == (*list)[0].end() || !v->is_string()) return "";
  return v->get<std::string>();
}

std::string BrokerBackend::outcome(const Exchange& x) {
  if (!x.err.empty()) return x.err;
  if (!x.env.success) return x.env.key;
  return "";
}

void BrokerBackend::remember(const std::string& key, std::chrono::milliseconds ttl, std::string a, std::string b,
                             std::string err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropped whole rather than trimmed: a flood of distinct logins cannot
  // make the map grow without bound, and nothing has to be scanned.
  if (!cache_ || cache_->size() > maxCacheEntries) cache_.emplace();
  (*cache_)[key] = Cached{std::move(a), std::move(b), std::move(err), Now() + ttl};
}

std::optional<BrokerBackend::Cached> BrokerBackend::recall(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cache_) return std::nullopt;
  auto it = cache_->find(key);
  if (it == cache_->end() || Now() > it->second.expires) return std::nullopt;
  return it->second;
}

void BrokerBackend::pause(std::chrono::milliseconds d) {
  if (Pause)
    Pause(d);
  else
    std::this_thread::sleep_for(d);
}

Login BrokerBackend::ResolveLogin(const std::string& login) {
  const std::string key = "resolve:" + login;
  if (auto c = recall(key)) {
    if (c->err.empty()) return {c->a, c->b, ""};
    return {"", "", c->err};
  }
  Exchange x = call("", {"bastion", "resolve", "--login=" + login});
  if (!x.err.empty()) return {"", "", x.err};
  if (!x.env.success) {
    std::string err = x.env.key;
    remember(key, refusalTTL, "", "", err);
    return {"", "", err};
  }
  std::string op = field(x.env, "login", "operator"), server = field(x.env, "login", "server");
  remember(key, resolveTTL, op, server, "");
  return {op, server, ""};
}

KeyOwner BrokerBackend::LookupKey(const std::string& fingerprint, const std::string& identity) {
  const std::string key = "nokey:" + identity + ":" + fingerprint;
  if (auto c = recall(key)) return {"", c->err};
  Exchange x = call("", {"bastion", "lookupKey", "--fingerprint=" + fingerprint, "--username=" + identity});
  // Not asked is no answer about the key: a running session's re-check
  // takes it as a doubt, as it does the authorization's, never as a
  // revoked key (the broker stopping between the two questions ended
  // sessions so).
  if (!x.err.empty()) return {"", "unavailable"};
  if (!x.env.success) {
    if (x.env.key == "unknown_key") remember(key, refusalTTL, "", "", x.env.key);
    return {"", x.env.key};
  }
  return {field(x.env, "operator", "username"), ""};
}

std::string BrokerBackend::VerifyCode(const std::string& identity, const std::string& code) {
  return outcome(call(code + "\n", {"bastion", "verifyCode", "--username=" + identity}));
}

std::string BrokerBackend::Authorize(const std::string& identity, const std::string& server) {
  Exchange x = call("", {"bastion", "authorize", "--username=" + identity, "--server=" + server});
  if (!x.err.empty()) return "unavailable";
  if (!x.env.success) return x.env.key;
  return "";
}

Started BrokerBackend::SessionStart(const std::string& identity, const std::string& server,
                                    const std::string& clientIP, const std::string& via) {
  Exchange x = call("", {"bastion", "sessionStart", "--username=" + identity, "--server=" + server,
                         "--ip=" + clientIP, "--via=" + via});
  if (std::string err = outcome(x); !err.empty()) return {"", err};
  return {field(x.env, "session", "id"), ""};
}

void BrokerBackend::SessionEnd(const std::string& id, int64_t bytes, const std::string& reason) {
  // The end is the only record of a session's size and why it ended: it is
  // asked again while the broker is full or not there, but not after an
  // answer was lost on the way (the end may have been written).
  constexpr int attempts = 5;
  for (int i = 1;; ++i) {
    Exchange x = call("", {"bastion", "sessionEnd", "--id=" + id, "--bytes=" + std::to_string(bytes),
                           "--reason=" + reason});
    bool retry = x.err == errUnreachable || (x.err.empty() && !x.env.success && x.env.key == "busy");
    if (!retry || i == attempts) return;
    pause(std::chrono::milliseconds(250 * i));
  }
}

AgentServer BrokerBackend::AgentAuth(const std::string& token) {
  Exchange x = call(token + "\n", {"bastion", "agentAuth"});
  if (std::string err = outcome(x); !err.empty()) return {"", err};
  return {field(x.env, "server", "name"), ""};
}

WebGrant BrokerBackend::WebConsume(const std::string& token, const std::string& clientIP) {
  Exchange x = call(token + "\n", {"bastion", "webConsume", "--ip=" + clientIP});
  if (std::string err = outcome(x); !err.empty()) return {"", "", err};
  return {field(x.env, "terminal", "username"), field(x.env, "terminal", "server"), ""};
}

ObserveGrant BrokerBackend::ObserveConsume(const std::string& token, const std::string& clientIP) {
  Exchange x = call(token + "\n", {"bastion", "observeConsume", "--ip=" + clientIP});
  if (std::string err = outcome(x); !err.empty()) return {"", "", err};
  return {field(x.env, "terminal", "username"), field(x.env, "terminal", "session"), ""};
}

WebGrant BrokerBackend::FilesConsume(const std::string& token, const std::string& clientIP) {
  Exchange x = call(token + "\n", {"bastion", "webConsume", "--ip=" + clientIP, "--kind=files"});
  if (std::string err = outcome(x); !err.empty()) return {"", "", err};
  return {field(x.env, "terminal", "username"), field(x.env, "terminal", "server"), ""};
}

void BrokerBackend::Sweep() {
  for (int i = 0; i < 10; ++i) {
    Exchange x = call("", {"bastion", "sweep"});
    if (x.err.empty() && x.env.success) return;
    pause(1s);
  }
}

}  // namespace bastion
