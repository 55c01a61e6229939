// Two plain core streams joined by a socket pair, for tests of what runs
// over a stream. `sendBuffer` shrinks the first one's send buffer, so that
// writes of it meet a full buffer early.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "core/net/stream.hpp"

namespace testing_support {

struct StreamPair {
  std::unique_ptr<net::Stream> a, b;
  explicit StreamPair(int sendBuffer = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    a = std::make_unique<net::Stream>(fds[0]);
    b = std::make_unique<net::Stream>(fds[1]);
  }
};

}  // namespace testing_support
