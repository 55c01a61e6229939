// The tunnel port with the hub, and a real agent of "web1" dialled in with
// /bin/sh and the real sftp-server: what the daemon's front ends reach
// through in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tunnel_client.hpp"
#include "bastion/daemon.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "fake_backend.hpp"
#include "test_util.hpp"

namespace bastion_test {

struct AgentRig {
  // The agent's file service; the real sftp-server unless a test changes it.
  std::vector<std::string> sftpCmd{"/usr/lib/openssh/sftp-server"};
  // Where the tunnel port listens, and what the agent's thread does first
  // (a test puts it in a network of its own).
  std::string listenAddr = "127.0.0.1";
  std::function<void()> agentThreadStart;
  // The agent's bound on a silent path (zero: its own).
  std::chrono::milliseconds agentSilentPath{0};

  // True once the agent is connected.
  bool start(bastion::Server& srv, FakeBackend& backend, const std::string& dir) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    cert = bastion::LoadOrCreateTunnelCert(dir);
    tunnels = std::make_unique<bastion::TunnelListener>(srv, cert);
    srv.hub->times.refusalPause = 10ms;
    tunnelFd = bastion::listenTCP(listenAddr, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(tunnelFd, reinterpret_cast<sockaddr*>(&a), &len);
    tunnelStop = ::eventfd(0, EFD_CLOEXEC);
    tunnelServing = std::thread([this] { tunnels->Serve(tunnelFd, tunnelStop); });
    backend.agents["agent-token-web1"] = "web1";
    tunnelAddr = listenAddr + ":" + std::to_string(ntohs(a.sin_port));
    return startAgent(srv);
  }

  // The agent dialled in again (after `stopAgent`); true once connected.
  bool startAgent(bastion::Server& srv) {
    using namespace std::chrono_literals;
    agentCancel = std::make_unique<agent::Cancel>();
    agentTunnel = std::make_unique<agent::Tunnel>();
    agentTunnel->Addr = tunnelAddr;
    agentTunnel->Fingerprint = cert.fingerprint;
    agentTunnel->Token = "agent-token-web1";
    agentTunnel->ShellCmd = [](const std::string&) { return std::vector<std::string>{"/bin/sh"}; };
    agentTunnel->SFTPCmd = [this] { return sftpCmd; };
    agentTunnel->Consent = [] { return true; };
    agentTunnel->log = &agentLog;
    agentTunnel->times.firstDelay = 50ms;
    if (agentSilentPath.count() > 0) agentTunnel->times.silentPath = agentSilentPath;
    agentRun = std::thread([this] {
      if (agentThreadStart) agentThreadStart();
      agentTunnel->Run(*agentCancel);
    });
    return eventually([&] { return srv.hub->connected("web1"); });
  }

  // The agent gone, as a server that drops off the network mid-session:
  // its connections close and its children end.
  void stopAgent() {
    if (!agentRun.joinable()) return;
    agentCancel->cancel();
    agentRun.join();
    agentTunnel.reset();
  }

  // The agent, then the tunnel's accept loop, whose stop closes and joins
  // every tunnel connection.
  void stop(bastion::Server& srv) {
    stopAgent();
    if (tunnelServing.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(tunnelStop, &one, sizeof one);
      (void)n;
      tunnelServing.join();
      ::close(tunnelFd);
      ::close(tunnelStop);
      EXPECT_EQ(tunnels->threads(), 0u);
      EXPECT_EQ(srv.hub->total(), 0);
    }
  }

  bastion::TunnelCert cert;
  std::unique_ptr<bastion::TunnelListener> tunnels;
  int tunnelFd = -1, tunnelStop = -1;
  std::thread tunnelServing, agentRun;
  std::string tunnelAddr;
  std::unique_ptr<agent::Tunnel> agentTunnel;
  std::unique_ptr<agent::Cancel> agentCancel;
  std::ostringstream agentLog;
};

}  // namespace bastion_test
