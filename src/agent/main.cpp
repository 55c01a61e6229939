// tavrion-agent: enrols the server once, then reports every minute and runs
// the actions the panel hands back, within the server's own consent.
#include <signal.h>

#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "agent/actions.hpp"
#include "agent/client.hpp"
#include "agent/collect.hpp"
#include "agent/config.hpp"
#include "agent/flags.hpp"
#include "agent/loop.hpp"
#include "agent/tunnel_client.hpp"
#include "core/hostfile/hostfile.hpp"

namespace {

constexpr const char* usage =
    "usage: tavrion-agent enrol --url=https://panel.example.com:2304 --code=CODE [--fingerprint=SHA256] | run | "
    "version";

int fatal(const std::string& message) {
  std::cerr << "tavrion-agent: " << message << "\n";
  return 1;
}

int enrol(const std::vector<std::string>& args) {
  agent::EnrolFlags f;
  std::vector<agent::Flag> flags{
      {"url", "address of Tavrion's API", &f.url},
      {"code", "one-time enrolment code", &f.code},
      {"fingerprint", "SHA-256 fingerprint of Tavrion's certificate (pins it)", &f.fingerprint},
      {"pin", "base64 SHA-256 of Tavrion's public key (pins the key, which survives a renewal of the certificate)",
       &f.pin},
  };
  std::string message;
  switch (agent::parseFlags(args, flags, message)) {
    case agent::FlagResult::help:
      std::cerr << agent::flagUsage("enrol", flags);
      return 0;
    case agent::FlagResult::error:
      std::cerr << message << "\n" << agent::flagUsage("enrol", flags);
      return 2;
    case agent::FlagResult::ok:
      break;
  }
  try {
    std::string name = agent::Enrol(agent::Paths{}, f);
    std::cout << "enrolled as " << name << "\n";
    return 0;
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
}

int run() {
  agent::Paths paths;
  auto config = agent::loadConfig(paths);
  if (!config || config->token.empty()) return fatal("not enrolled: run `tavrion-agent enrol` first");
  agent::Loop loop;
  loop.config = *config;
  loop.executor = agent::NewExecutor(paths);
  loop.collect.paths = paths;
  loop.collect.cpuCount = agent::availableCPUs();
  const agent::Executor* executor = &loop.executor;
  loop.startTunnel = agent::tunnelStarter(config->url, config->token, [executor] { return executor->Capabilities(); });
  loop.run(std::cerr, std::chrono::seconds(60));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a panel that went away must fail, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // A temporary file of a replacement left by a crash says it was ours, as
  // the panel's program marks its own.
  hostfile::SetTemporaryMark("tavrion");
  if (argc < 2) {
    std::cerr << usage << "\n";
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "enrol") return enrol(args);
  if (command == "run") return run();
  if (command == "version") {
    std::cout << agent::Version << "\n";
    return 0;
  }
  std::cerr << "unknown command\n";
  return 2;
}
