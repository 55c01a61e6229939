// The SSH road whole, for the tests that take it: an operator's OpenSSH
// client → `bastion serve`, which asks the real broker every question → the
// tunnel of the real agent, enrolled through the stand-in front → a shell
// and sftp-server on the "managed server", which is this host as the agent
// sees it.
//
// Everything runs in a mount namespace of the test's own: /etc is an
// overlay (the daemons' users, the server's `tavrion` user, the agent's
// files), the root a private one that holds the install root the panel's
// commands use, and systemd-run is a stand-in that runs the command as
// the user it names. Nothing of the host changes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/totp/totp.hpp"
#include "totp_codes.hpp"
#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "road.hpp"
#include "support.hpp"
#include "systemd_run.hpp"

namespace road {

constexpr uid_t serverUid = 64050;  // the managed server's `tavrion` user

// The second-factor codes of an operator: each of a step no earlier code
// used and good for half a minute after it is typed, whatever the second.
using Codes = testing_support::TotpCodes;

// The road's pieces, each started by a call (and stopped through its
// Daemon), so that a test can stop a piece and start it again. The
// database comes from the test, between the namespaces and the broker.
class SshRoad {
 public:
  explicit SshRoad(const testing_support::TempDir& t) : tmp(t) {
    ::chmod(tmp.path().c_str(), 0755);
    etc_ = std::make_unique<PrivateEtc>(tmp.file("scratch"));
    const std::string me = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    // The front and the bastion run as the test: their users are the test's.
    passwdEntry("tavrion-api:x:" + me + "::/nonexistent:/usr/sbin/nologin");
    passwdEntry("tavrion-bastion:x:" + me + "::/nonexistent:/usr/sbin/nologin");
    home = tmp.file("home-tavrion");
    std::filesystem::create_directories(home);
    ::chown(home.c_str(), serverUid, serverUid);
    passwdEntry("tavrion:x:" + std::to_string(serverUid) + ":" + std::to_string(serverUid) + "::" + home + ":/bin/bash");
    root_ = std::make_unique<PrivateRoot>(tmp.file("root"));
    // The bastion writes its keys, certificate and ports into the install
    // root, where the agents' API finds the tunnel's port and fingerprint;
    // the package makes its directories.
    for (const char* d : {"bastion", "recordings", "logs"})
      std::filesystem::create_directories(std::string("/quillbar/tavrion/") + d);
    sshPort = testing_support::FreeLoopbackPort();
    tunnelPort = testing_support::FreeLoopbackPort();
    tmp.write("bin/systemd-run", testing_support::systemdRunStandIn);
    ::chmod(tmp.file("bin/systemd-run").c_str(), 0755);
    // The code is typed through SSH_ASKPASS, as a person types it.
    tmp.write("askpass", "#!/bin/sh\ncat " + shellQuote(tmp.file("code")) + "\n");
    ::chmod(tmp.file("askpass").c_str(), 0700);
  }
  ~SshRoad() {
    agent.reset();
    front.reset();
    bastion.reset();
    broker.reset();
  }
  SshRoad(const SshRoad&) = delete;
  SshRoad& operator=(const SshRoad&) = delete;

  // The broker with its children's wrapper; the wrapper is written again
  // with the database's settings of the moment.
  bool startBroker() {
    broker = std::make_unique<Daemon>(std::vector<std::string>{testing_support::TavrionBin(), "broker", "serve",
                                                               "--socket-dir=" + tmp.file("run"),
                                                               "--executable=" + brokerChild(tmp)},
                                      tmp.file("broker.log"));
    bool up = waitFor([&] { return std::filesystem::exists(tmp.file("run/bastion.sock")); }, 60s);
    EXPECT_TRUE(up) << broker->output();
    return up;
  }

  // `bastion serve` on the road's ports, with flags of the test's (and
  // variables of its environment).
  bool startBastion(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {testing_support::TavrionBin(), "bastion", "serve", "--listen=127.0.0.1",
                                     "--ssh-port=" + std::to_string(sshPort),
                                     "--tunnel-port=" + std::to_string(tunnelPort),
                                     "--broker-socket=" + tmp.file("run/bastion.sock")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bastion = std::make_unique<Daemon>(argv, tmp.file("bastion.log"), env);
    bool up = waitFor([&] {
                return !bastion->running() || bastion->output().find("bastion listening") != std::string::npos;
              }, 60s) &&
              bastion->running();
    EXPECT_TRUE(up) << bastion->output();
    return up;
  }

  bool startFront() {
    front = std::make_unique<Daemon>(frontCommand(tmp, id), tmp.file("front.log"));
    url = frontURL(*front);
    EXPECT_FALSE(url.empty()) << front->output();
    return !url.empty();
  }

  // The server declared, its agent enrolled and terminal sessions allowed.
  bool enrol(const std::string& server) {
    auto enrolled = runAgent({"enrol", "--url=" + url, "--code=" + enrolCode(server), "--fingerprint=" + id.fingerprint()});
    EXPECT_EQ(enrolled.exitCode, 0) << enrolled.err;
    std::ofstream("/etc/tavrion-agent/allow-shell").close();
    return enrolled.exitCode == 0;
  }

  // The agent's run; true once its tunnel is up.
  bool startAgent(const std::string& server) {
    int before = connections(server);
    agent = std::make_unique<Daemon>(std::vector<std::string>{envOf("TAVRION_AGENT_BIN"), "run"}, tmp.file("agent.log"),
                                     std::vector<std::string>{"PATH=" + tmp.file("bin") + ":" + envOf("PATH")});
    return agentConnected(server, before + 1);
  }
  // How often the bastion's log says the server's agent connected.
  int connections(const std::string& server) const {
    const std::string line = "agent of " + server + " connected", out = bastion->output();
    int seen = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
    return seen;
  }
  // True once the log says so for the `count`th time.
  bool agentConnected(const std::string& server, int count = 1) {
    bool up = waitFor([&] { return connections(server) >= count; }, 60s);
    EXPECT_TRUE(up) << "bastion:\n" << bastion->output() << "\nagent:\n" << agent->output();
    return up;
  }

  // A panel operator (admin) with a second factor and the key
  // tmp.file(name); its codes.
  Codes addOperator(const std::string& name) {
    auto created = testing_support::RunTavrion({"user", "create", "--username=" + name, "--email=" + name + "@example.org"});
    EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
    json generated = envelopeOf({"user", "totpGenerate", "--username=" + name});
    const std::string secret = generated["results"].begin().value()[0].value("secret", "");
    EXPECT_FALSE(secret.empty()) << generated.dump(2);
    Codes codes(secret);
    auto enabled =
        testing_support::RunTavrion({"user", "totpEnable", "--username=" + name}, secret + "\n" + codes.unrecorded() + "\n");
    EXPECT_EQ(enabled.exitCode, 0) << enabled.out << enabled.err;
    proc::Spec kg;
    kg.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", tmp.file(name)};
    kg.timeout = 30s;
    EXPECT_TRUE(proc::Run(kg).ok());
    auto keyAdded = testing_support::RunTavrion(
        {"operatorKey", "create", "--username=" + name, "--name=laptop", "--key=" + readFile(tmp.file(name + ".pub"))});
    EXPECT_EQ(keyAdded.exitCode, 0) << keyAdded.out << keyAdded.err;
    return codes;
  }

  // The options of every client: no host-key checks, the operator's key.
  std::vector<std::string> common(const std::string& op) const {
    return {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "IdentitiesOnly=yes", "-i", tmp.file(op)};
  }
  std::vector<std::string> ssh(const std::string& op, const std::string& server,
                               const std::vector<std::string>& extra = {"-tt"}) const {
    std::vector<std::string> a = common(op);
    a.insert(a.begin(), "/usr/bin/ssh");
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-p", std::to_string(sshPort), op + "-" + server + "@127.0.0.1"});
    return a;
  }
  // sftp with the commands of the file `batch` (not in batch mode: that
  // would switch off the code prompt).
  std::vector<std::string> sftp(const std::string& op, const std::string& server, const std::string& batch,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = common(op);
    a.insert(a.begin(), {"/usr/bin/sftp", "-o", "BatchMode=no"});
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-P", std::to_string(sshPort), "-b", batch, op + "-" + server + "@127.0.0.1"});
    return a;
  }
  std::vector<std::string> clientEnv() const {
    return {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + tmp.file("askpass"),
            "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none", "TERM=xterm"};
  }
  // The code the next client types.
  void nextCode(Codes& codes) const { tmp.write("code", codes.next() + "\n"); }

  // A client run to its end; `codes` gives the code it is asked for.
  proc::Result client(std::vector<std::string> argv, const std::string& input, Codes& codes) const {
    nextCode(codes);
    proc::Spec s;
    s.argv = std::move(argv);
    s.env = clientEnv();
    s.input = input;
    s.timeout = 60s;
    return proc::Run(s);
  }

  const testing_support::TempDir& tmp;
  std::string home;  // the managed server's `tavrion` user's
  int sshPort = 0, tunnelPort = 0;
  fakepanel::Identity id = fakepanel::MakeCert("panel.test", 24h * 30);
  std::string url;

 private:
  // Made first and undone last: the programs run inside them.
  std::unique_ptr<PrivateEtc> etc_;
  std::unique_ptr<PrivateRoot> root_;

 public:
  std::unique_ptr<Daemon> broker, bastion, front, agent;
};

}  // namespace road
