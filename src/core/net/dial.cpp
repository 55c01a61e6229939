#include "core/net/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/workers/workers.hpp"

namespace net {

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return !port.empty();
}

void WatchPath(int fd, std::chrono::milliseconds within, bool boundUnacknowledged) {
  int secs = static_cast<int>(std::max<int64_t>(2, within.count() / 1000));
  int on = 1, idle = secs / 2, count = 3, interval = std::max(1, (secs - idle) / count);
  unsigned int userTimeout = static_cast<unsigned int>(within.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  if (boundUnacknowledged) ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

namespace {

int remainingMs(const Deadline& d) { return io::pollTimeout(d); }

int connectOne(const addrinfo* ai, const Deadline& d, std::string& err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    err = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, remainingMs(d));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      err = "i/o timeout";
      ::close(fd);
      return -1;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (n < 0 || soerr != 0) {
      err = std::strerror(n < 0 ? errno : soerr);
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The system's resolver cannot be interrupted, so it runs in a thread of its
// own and the caller waits for it no longer than its deadline; a late answer
// is freed by that thread. The threads are counted for the whole process and
// joined at its exit, so none runs on while the process is torn down (a lookup
// still under way then delays the exit by at most the resolver's own limit).
workers::Workers& lookups() {
  static workers::Workers w;
  return w;
}

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

// `late` is set when the deadline passed first.
int resolve(const std::string& host, const std::string& port, int family, const Deadline& d, addrinfo** res,
            bool& late) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  if (d == Forever) return ::getaddrinfo(host.c_str(), port.c_str(), &hints, res);
  // An address literal needs no resolver and no thread.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, res) == 0) return 0;
  auto l = std::make_shared<Lookup>();
  try {
    lookups().start([l, host, port, hints] {
      addrinfo* r = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      std::lock_guard<std::mutex> g(l->mu);
      if (l->abandoned) {
        if (rc == 0) ::freeaddrinfo(r);
        return;
      }
      l->rc = rc;
      l->res = r;
      l->done = true;
      l->cv.notify_one();
    });
  } catch (const std::system_error&) {
    return EAI_AGAIN;
  }
  std::unique_lock<std::mutex> g(l->mu);
  if (!l->cv.wait_until(g, d, [&] { return l->done; })) {
    l->abandoned = true;
    late = true;
    return EAI_AGAIN;
  }
  *res = l->res;
  return l->rc;
}

}  // namespace

int DialTCP(std::string_view address, int family, Deadline deadline) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) throw DialError("dial tcp " + std::string(address) + ": missing port in address");
  addrinfo* res = nullptr;
  bool late = false;
  int gai = resolve(host, port, family, deadline, &res, late);
  if (late) throw DialError("dial tcp " + std::string(address) + ": i/o timeout");
  if (gai != 0) throw DialError("dial tcp " + std::string(address) + ": " + ::gai_strerror(gai));
  std::string err = "no suitable address found";
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    if (remainingMs(deadline) == 0) {
      err = "i/o timeout";
      break;
    }
    fd = connectOne(ai, deadline, err);
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw DialError("dial tcp " + std::string(address) + ": " + err);
  return fd;
}

int dialPreferIPv6(std::string_view address, Deadline deadline) {
  auto v6 = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (deadline < v6) v6 = deadline;
  try {
    return DialTCP(address, AF_INET6, v6);
  } catch (const DialError&) {
    return DialTCP(address, AF_INET, deadline);
  }
}

}  // namespace net
