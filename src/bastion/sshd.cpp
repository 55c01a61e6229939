// The SSH front door's accept loop and its limits: the connections per
// address and in total, the sessions per operator, and the stop that ends
// every connection being served. Each connection is served by its owner
// (ssh_conn.hpp) in a thread of its own; its authentication is
// ssh_auth.hpp, its session channels ssh_channel.hpp.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/ssh_conn.hpp"
#include "core/net/listener.hpp"

namespace bastion {

Server::Server() = default;
Server::~Server() = default;

std::string peerHost(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

void Server::handle(int fd, const std::string& address) {
  {
    std::lock_guard lock(bindMu_);
    if (!bind_) {
      bind_ = std::make_unique<SshBind>();
      bind_->bind = ssh_bind_new();
      ssh_key key = nullptr;
      if (!bind_->bind ||
          ssh_pki_import_privkey_base64(HostKey.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        bind_.reset();
        log("ssh: the host key cannot be used");
        ::close(fd);
        return;
      }
      ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);
      ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_BANNER, "Tavrion");
    }
  }
  // `fd` stays the connection's own: libssh is given a duplicate, which it
  // closes itself, and the connection closes `fd` once its loop is over
  // (here, when the daemon is already stopping).
  sshConn c(*this, fd, address);
  if (!enlist(&c)) {
    ::close(fd);
    return;
  }
  c.run();
  delist(&c);
}

bool Server::enlist(sshConn* c) {
  std::lock_guard lock(liveMu_);
  if (stopping_) return false;
  live_.insert(c);
  return true;
}

bool Server::stopping() {
  std::lock_guard lock(liveMu_);
  return stopping_;
}

void Server::delist(sshConn* c) {
  std::lock_guard lock(liveMu_);
  live_.erase(c);
}

void Server::stopConnections() {
  // Sessions waiting for an agent's connection give up at once.
  if (hub) hub->stop();
  {
    std::lock_guard lock(liveMu_);
    stopping_ = true;
    for (auto* c : live_) c->interrupt();
  }
  // An open waiting for a place holds its connection's owner.
  places.stop();
  connThreads_.joinAll();
}

void Server::Serve(int listener, int stopFd) {
  struct stopAtEnd {
    Server& s;
    ~stopAtEnd() { s.stopConnections(); }
  } atEnd{*this};
  net::AcceptLoop(listener, stopFd, "ssh", Logf, [this](int fd) {
    std::string addr = peerHost(fd);
    if (!sshLimit.Acquire(addr)) {
      ::close(fd);
      return;
    }
    int max = MaxConns ? MaxConns : 200;
    if (conns.fetch_add(1) + 1 > max) {
      conns.fetch_sub(1);
      sshLimit.Release(addr);
      ::close(fd);
      return;
    }
    try {
      connThreads_.start([this, fd, addr] {
        handle(fd, addr);
        sshLimit.Release(addr);
        conns.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      conns.fetch_sub(1);
      sshLimit.Release(addr);
      ::close(fd);
    }
  });
}

}  // namespace bastion
