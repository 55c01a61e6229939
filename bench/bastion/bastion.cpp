// Shell throughput through the bastion: OpenSSH's client, the SSH front
// door, the hub and a real agent's tunnel to /bin/sh, all on loopback, with
// a broker backend answering from memory. Prints the bytes per second of a
// `cat` of a large file and the time of a one-line round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/tunnel_client.hpp"
#include "bastion/daemon.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "core/proc/proc.hpp"
#include "fake_backend.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 32;
  char tmpl[] = "/tmp/bench-bastion-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/rec");

  proc::Spec kg;
  kg.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/key"};
  proc::Run(kg);
  kg.argv = {"/usr/bin/ssh-keygen", "-l", "-f", dir + "/key.pub"};
  std::istringstream fpLine(proc::Run(kg).out);
  std::string bits, fp;
  fpLine >> bits >> fp;

  bastion_test::FakeBackend backend;
  backend.logins["alice-web1"] = {"alice", "web1"};
  backend.keys[fp] = "alice";
  backend.agents["bench-token"] = "web1";

  auto* srv = new bastion::Server();
  srv->backend = &backend;
  srv->HostKey = bastion::NewEd25519PEM("bench");
  srv->RecordDir = dir + "/rec";
  auto cert = bastion::LoadOrCreateTunnelCert(dir);
  auto* tunnels = new bastion::TunnelListener(*srv, cert);
  int sshFd = bastion::listenTCP("127.0.0.1", 0), tunFd = bastion::listenTCP("127.0.0.1", 0);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  std::thread([&] { srv->Serve(sshFd, stop); }).detach();
  std::thread([&] { tunnels->Serve(tunFd, stop); }).detach();

  agent::Tunnel t;
  t.Addr = "127.0.0.1:" + std::to_string(portOf(tunFd));
  t.Fingerprint = cert.fingerprint;
  t.Token = "bench-token";
  t.ShellCmd = [](const std::string&) { return std::vector<std::string>{"/bin/sh"}; };
  t.Consent = [] { return true; };
  std::ostringstream agentLog;
  t.log = &agentLog;
  agent::Cancel cancel;
  std::thread agentRun([&] { t.Run(cancel); });
  while (!srv->hub->connected("web1")) std::this_thread::sleep_for(10ms);

  {
    std::ofstream big(dir + "/big.txt");
    std::string line(99, 'x');
    line += '\n';
    for (std::size_t i = 0; i < megabytes * 1024 * 1024 / line.size(); ++i) big << line;
  }
  std::ofstream(dir + "/askpass") << "#!/bin/sh\necho 123456\n";
  ::chmod((dir + "/askpass").c_str(), 0700);

  auto ssh = [&](const std::string& input) {
    proc::Spec s;
    s.argv = {"/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "IdentitiesOnly=yes", "-i", dir + "/key", "-p", std::to_string(portOf(sshFd)), "-tt",
              "alice-web1@127.0.0.1"};
    s.env = proc::Env({"HOME=" + dir, "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + dir + "/askpass",
                       "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"});
    s.input = input;
    s.stdoutCap = 0;
    s.timeout = 600s;
    auto t0 = Clock::now();
    auto r = proc::Run(s);
    return std::pair{std::chrono::duration<double>(Clock::now() - t0).count(), r.exitCode};
  };
  // A session that only logs in and leaves: the fixed cost.
  auto [setup, rc0] = ssh("exit 0\n");
  auto [total, rc1] = ssh("stty -echo; cat " + dir + "/big.txt; exit 0\n");
  double bytes = static_cast<double>(std::filesystem::file_size(dir + "/big.txt"));
  std::printf("login and exit: %.3f s (status %d)\n", setup, rc0);
  std::printf("cat of %zu MiB through bastion and tunnel: %.3f s, %.1f MiB/s (status %d)\n", megabytes, total,
              bytes / (1024 * 1024) / std::max(total - setup, 1e-6), rc1);

  cancel.cancel();
  agentRun.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
