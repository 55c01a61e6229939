#include "core/net/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace net {

void AcceptLoop(int listener, int stopFd, const std::string& what, const std::function<void(const std::string&)>& log,
                const std::function<void(int fd)>& onConn) {
  int backoffMs = 5;
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, stopFd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(what + " poll: " + std::strerror(errno));
    }
    if (stopFd >= 0 && p[1].revents) return;
    // A hang-up without a connection waiting is a socket that no longer
    // listens: waiting on it again would spin.
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL | POLLHUP)) throw std::runtime_error(what + ": the listener failed");
      continue;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        if (log) log(what + " accept: " + std::strerror(e) + "; waiting for connections to end");
        pollfd s{stopFd, POLLIN, 0};
        if (stopFd >= 0 && ::poll(&s, 1, backoffMs) > 0) return;
        if (stopFd < 0) ::poll(nullptr, 0, backoffMs);
        backoffMs = std::min(backoffMs * 2, 1000);
        continue;
      }
      throw std::runtime_error(what + " accept: " + std::strerror(e));
    }
    backoffMs = 5;
    // Keystrokes, echoes and the tunnel's small frames go out at once
    // instead of waiting for the peer's delayed acknowledgement of the last
    // small segment. (A Unix socket has no such option; nothing is lost.)
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    onConn(fd);
  }
}

}  // namespace net
