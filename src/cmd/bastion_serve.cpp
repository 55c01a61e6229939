#include <chrono>
#include <memory>
#include <thread>

#include "bastion/broker_backend.hpp"
#include "bastion/daemon.hpp"
#include "bastion/files_session.hpp"
#include "bastion/web/web_handler.hpp"
#include "broker/stop.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "config/config.hpp"

namespace cmd {

namespace {

struct BastionServeFlags {
  bastion::DaemonOptions o;
  // Empty: the install root's directories.
  std::string bastionDir, recordDir, authLog;
  std::string brokerSocket = "/run/tavrion/bastion.sock";
  int64_t brokerRetryMs = -1;  // the pause between the broker backend's attempts; -1: its own
  int64_t idleMs = 0, reauthMs = 0, noSessionMs = 0, authMs = 0, keepAliveMs = 0, keepAliveWaitMs = 0;
};

Action defineBastionServe(FlagSet& flags) {
  auto f = std::make_shared<BastionServeFlags>();
  flags.option("--ssh-port", f->o.sshPort, "port of the SSH bastion");
  flags.option("--tunnel-port", f->o.tunnelPort, "port the agents connect to");
  flags.option("--web-socket", f->o.webSocket, "Unix socket of the web terminal and file manager (empty = off)");
  flags.option("--web-socket-group", f->o.webSocketGroup, "group allowed to use that socket (nginx)");
  flags.option("--listen", f->o.listen, "address to listen on (default: all)");
  // Paths and timings that tests replace.
  flags.option("--bastion-dir", f->bastionDir, "").hidden();
  flags.option("--recordings-dir", f->recordDir, "").hidden();
  flags.option("--auth-log", f->authLog, "").hidden();
  flags.option("--broker-socket", f->brokerSocket, "").hidden();
  flags.option("--broker-retry-ms", f->brokerRetryMs, "").hidden();
  flags.option("--idle-timeout-ms", f->idleMs, "").hidden();
  flags.option("--reauth-ms", f->reauthMs, "").hidden();
  flags.option("--no-session-ms", f->noSessionMs, "").hidden();
  flags.option("--auth-timeout-ms", f->authMs, "").hidden();
  flags.option("--keepalive-ms", f->keepAliveMs, "").hidden();
  flags.option("--keepalive-wait-ms", f->keepAliveWaitMs, "").hidden();
  return [f] {
    broker::Stop stop;
    // Made before any thread starts; its watcher ends when the daemon returns.
    broker::StopOnSignals signals(stop);
    bastion::DaemonOptions o = f->o;
    o.bastionDir = f->bastionDir.empty() ? config::BastionDir() : f->bastionDir;
    o.recordDir = f->recordDir.empty() ? config::RecordingsDir() : f->recordDir;
    o.authLog = f->authLog.empty() ? config::Root() + "/logs/bastion-auth.log" : f->authLog;
    // Every question goes to the broker's bastion socket; the daemon holds
    // no database connection of its own.
    auto backend = std::make_shared<bastion::BrokerBackend>(f->brokerSocket);
    if (f->brokerRetryMs >= 0) {
      auto pause = std::chrono::milliseconds(f->brokerRetryMs);
      backend->Pause = [pause](std::chrono::milliseconds) { std::this_thread::sleep_for(pause); };
    }
    o.backend = backend;
    o.sweep = [backend] { backend->Sweep(); };
    o.idleTimeout = bastion::Millis(f->idleMs);
    o.reauthEvery = bastion::Millis(f->reauthMs);
    o.noSessionGrace = bastion::Millis(f->noSessionMs);
    o.authTimeout = bastion::Millis(f->authMs);
    o.keepAliveEvery = bastion::Millis(f->keepAliveMs);
    o.keepAliveWait = bastion::Millis(f->keepAliveWaitMs);
    o.stopFd = stop.fd();
    o.serveWeb = [](bastion::Server& srv, int listener, int stopFd) {
      // Both end with the loop: the handler ends and joins its
      // connections, the registry its janitor.
      bastion::FilesRegistry files(srv);
      bastion::WebHandler web(srv, files);
      web.Serve(listener, stopFd);
    };
    try {
      bastion::RunDaemon(o);
    } catch (const bastion::DaemonError& e) {
      throw AppError("system_error", e.key, e.what());
    }
  };
}

}  // namespace

extern const Node bastionServe;
const Node bastionServe{"serve", "Run the SSH bastion (started by systemd as tavrion-bastion)", defineBastionServe, {}, true,
                        noApp, true};

}  // namespace cmd
