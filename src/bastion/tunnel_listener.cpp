#include "bastion/tunnel_listener.hpp"

#include <poll.h>
#include <unistd.h>


#include "core/net/listener.hpp"
#include "core/openssl/start.hpp"
#include "bastion/startup.hpp"
#include "tunnel/dial.hpp"

namespace bastion {

TunnelListener::TunnelListener(Server& srv, const TunnelCert& cert) : srv_(srv) {
  openssl::LoadConfig();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx_, cert.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_, cert.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1)
    throw StartError("the tunnel certificate cannot be used for TLS");
  tunnel::UseBulkReads(ctx_);
  hub_ = std::make_unique<Hub>(srv.backend, ctx_, srv.Logf);
  srv.hub = hub_.get();
}

TunnelListener::~TunnelListener() {
  if (ctx_) SSL_CTX_free(ctx_);
}

void TunnelListener::Serve(int listener, int stopFd) {
  struct stopAtEnd {
    TunnelListener& l;
    ~stopAtEnd() {
      l.hub_->stop();
      l.workers_.joinAll();
    }
  } atEnd{*this};
  net::AcceptLoop(listener, stopFd, "tunnel", srv_.Logf, [this](int fd) {
    std::string addr = peerHost(fd);
    if (!hub_->admit(fd, addr)) return;
    try {
      workers_.start([this, fd, addr] { hub_->serveAdmitted(fd, addr); });
    } catch (const std::system_error&) {
      // Given back as serving it would.
      ::close(fd);
      hub_->release(addr);
    }
  });
}

}  // namespace bastion
