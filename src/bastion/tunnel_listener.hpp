// The TLS listener of the agents' tunnel port.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "core/workers/workers.hpp"

namespace bastion {

class TunnelListener {
 public:
  // A server context with the tunnel certificate, TLS 1.2 or later; makes
  // the hub and gives it to the server.
  TunnelListener(Server& srv, const TunnelCert& cert);
  ~TunnelListener();
  // The accept loop; each connection is served in a thread of its own.
  // At its end, for a stop or a failure, every connection is closed and
  // their threads joined before it returns.
  void Serve(int listener, int stopFd);
  // Connection threads still running.
  std::size_t threads() { return workers_.running(); }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  Server& srv_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<Hub> hub_;
  // Last, so that its threads are joined before the hub goes.
  workers::Workers workers_;
};

}  // namespace bastion
