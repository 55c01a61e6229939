#include "client.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "child_process.hpp"
#include "core/io/io.hpp"

namespace broker_client {

namespace {
int connectTo(const std::string& path, int& err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  err = 0;
  return fd;
}
}  // namespace

int Open(const std::string& socketPath, const std::string& request, bool halfClose) {
  int err;
  int fd = connectTo(socketPath, err);
  if (fd < 0) return -1;
  // The broker may close early (too large, busy): what was written is all.
  io::writeAll(fd, request, io::after(std::chrono::seconds(30)));
  if (halfClose) ::shutdown(fd, SHUT_WR);
  return fd;
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  if (fd < 0) return out;
  // A reset after the answer is its end too, as is the deadline.
  io::readUpTo(fd, out, SIZE_MAX - 1, io::after(timeout));
  ::close(fd);
  return out;
}

Answer Exchange(const std::string& socketPath, const std::string& request, bool halfClose,
                std::chrono::milliseconds timeout) {
  Answer a;
  int fd = connectTo(socketPath, a.connectErr);
  if (fd < 0) return a;
  io::writeAll(fd, request, io::after(std::chrono::seconds(30)));
  if (halfClose) ::shutdown(fd, SHUT_WR);
  a.data = ReadAll(fd, timeout);
  return a;
}

std::optional<std::string> ExchangeAs(uid_t uid, const std::string& socketPath, const std::string& request) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  auto child = testing_support::ChildProcess::Fork([&] {
    ::close(p[0]);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto a = Exchange(socketPath, request);
    if (a.connectErr) ::_exit(2);
    ssize_t w = ::write(p[1], a.data.data(), a.data.size());
    ::_exit(w == static_cast<ssize_t>(a.data.size()) ? 0 : 4);
  });
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  if (testing_support::ExitCode(child.wait()) != 0) return std::nullopt;
  return out;
}

}  // namespace broker_client
