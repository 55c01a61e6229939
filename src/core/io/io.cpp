#include "core/io/io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace io {

int pollTimeout(Deadline d) {
  if (d == Forever) return -1;
  auto now = Clock::now();
  if (d <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

long msUntil(Deadline d) {
  if (d == Forever) return LONG_MAX;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

bool waitFor(int fd, short events, Deadline d) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, pollTimeout(d));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (n == 0 && Clock::now() >= d) return false;
  }
}

namespace {

Status fromErrno(int e) {
  if (e == EPIPE || e == ECONNRESET) return Status::gone;
  return Status::failed;
}

}  // namespace

Status writeAll(int fd, std::string_view data, Deadline d) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fromErrno(errno);
    if (!waitFor(fd, POLLOUT, d)) {
      errno = ETIMEDOUT;
      return Status::timeout;
    }
  }
  return Status::ok;
}

long readSome(int fd, char* buf, std::size_t n, Deadline d) {
  bool socket = true;
  for (;;) {
    ssize_t got = socket ? ::recv(fd, buf, n, MSG_DONTWAIT) : ::read(fd, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (!waitFor(fd, POLLIN, d)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

Status readUpTo(int fd, std::string& into, std::size_t limit, Deadline d) {
  char buf[65536];
  for (;;) {
    long n = readSome(fd, buf, sizeof buf, d);
    if (n == 0) return Status::ok;
    if (n < 0) return errno == ETIMEDOUT ? Status::timeout : fromErrno(errno);
    into.append(buf, static_cast<std::size_t>(n));
    if (into.size() > limit) return Status::tooLarge;
  }
}

void closeDraining(int fd, std::size_t limit, Deadline d) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (std::size_t got = 0; got <= limit;) {
    long n = readSome(fd, buf, sizeof buf, d);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace io
