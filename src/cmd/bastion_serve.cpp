#include <CLI/CLI.hpp>

#include <memory>

#include "bastion/daemon.hpp"
#include "broker/stop.hpp"
#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "config/config.hpp"

namespace cmd {

namespace {

// Until the broker backend is built in, every question finds the broker
// unreachable: logins are refused and no session starts.
class UnreachableBackend : public bastion::Backend {
 public:
  bastion::Login ResolveLogin(const std::string&) override { return {"", "", down}; }
  bastion::KeyOwner LookupKey(const std::string&, const std::string&) override { return {"", down}; }
  std::string VerifyCode(const std::string&, const std::string&) override { return down; }
  std::string Authorize(const std::string&, const std::string&) override { return "unavailable"; }
  bastion::Started SessionStart(const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    return {"", down};
  }
  void SessionEnd(const std::string&, int64_t, const std::string&) override {}
  bastion::AgentServer AgentAuth(const std::string&) override { return {"", down}; }
  bastion::WebGrant WebConsume(const std::string&, const std::string&) override { return {"", "", down}; }
  bastion::ObserveGrant ObserveConsume(const std::string&, const std::string&) override { return {"", "", down}; }
  bastion::WebGrant FilesConsume(const std::string&, const std::string&) override { return {"", "", down}; }

 private:
  const std::string down = "the broker is not reachable";
};

struct Flags {
  bastion::DaemonOptions o;
  // Empty: the install root's directories.
  std::string bastionDir, recordDir, authLog;
  int64_t idleMs = 0, reauthMs = 0, noSessionMs = 0, authMs = 0, keepAliveMs = 0, keepAliveWaitMs = 0;
};

Action define(CLI::App& app) {
  auto f = std::make_shared<Flags>();
  app.add_option("--ssh-port", f->o.sshPort, "port of the SSH bastion");
  app.add_option("--tunnel-port", f->o.tunnelPort, "port the agents connect to");
  app.add_option("--web-socket", f->o.webSocket, "Unix socket of the web terminal and file manager (empty = off)");
  app.add_option("--web-socket-group", f->o.webSocketGroup, "group allowed to use that socket (nginx)");
  app.add_option("--listen", f->o.listen, "address to listen on (default: all)");
  // Paths and timings that tests replace.
  app.add_option("--bastion-dir", f->bastionDir, "")->group("");
  app.add_option("--recordings-dir", f->recordDir, "")->group("");
  app.add_option("--auth-log", f->authLog, "")->group("");
  app.add_option("--idle-timeout-ms", f->idleMs, "")->group("");
  app.add_option("--reauth-ms", f->reauthMs, "")->group("");
  app.add_option("--no-session-ms", f->noSessionMs, "")->group("");
  app.add_option("--auth-timeout-ms", f->authMs, "")->group("");
  app.add_option("--keepalive-ms", f->keepAliveMs, "")->group("");
  app.add_option("--keepalive-wait-ms", f->keepAliveWaitMs, "")->group("");
  return [f] {
    // Outlives this call: the signal watcher holds it.
    static broker::Stop stop;
    broker::StopOnSignals(stop);
    bastion::DaemonOptions o = f->o;
    o.bastionDir = f->bastionDir.empty() ? config::BastionDir() : f->bastionDir;
    o.recordDir = f->recordDir.empty() ? config::RecordingsDir() : f->recordDir;
    o.authLog = f->authLog.empty() ? config::Root() + "/logs/bastion-auth.log" : f->authLog;
    o.backend = std::make_shared<UnreachableBackend>();
    o.idleTimeout = bastion::Millis(f->idleMs);
    o.reauthEvery = bastion::Millis(f->reauthMs);
    o.noSessionGrace = bastion::Millis(f->noSessionMs);
    o.authTimeout = bastion::Millis(f->authMs);
    o.keepAliveEvery = bastion::Millis(f->keepAliveMs);
    o.keepAliveWait = bastion::Millis(f->keepAliveWaitMs);
    o.stopFd = stop.fd();
    try {
      bastion::RunDaemon(o);
    } catch (const bastion::DaemonError& e) {
      throw AppError("system_error", e.key, e.what());
    }
  };
}

}  // namespace

extern const Node bastionServe;
const Node bastionServe{"serve", "Run the SSH bastion (started by systemd as tavrion-bastion)", define, {}, true};

}  // namespace cmd
