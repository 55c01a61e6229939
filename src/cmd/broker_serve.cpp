#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "broker/serve.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "store/store.hpp"

extern char** environ;

namespace cmd {

namespace {

constexpr const char* defaultDir = "/run/tavrion";
constexpr const char* defaultExecutable = "/usr/local/bin/tavrion";

// Role and scope of an enabled operator, read afresh for every request so
// that a change applies to the next one. Any failure finds nothing.
std::optional<broker::RoleScope> roleLookup(const std::string& name) {
  try {
    store::InitThread();
    struct End {
      ~End() { store::EndThread(); }
    } end;
    // A request waits for this look-up: a table held by a long statement
    // refuses the request instead of holding its slot.
    store::Db db = store::Open(store::Limits{std::chrono::seconds(3), std::chrono::seconds(5), std::chrono::seconds(2)});
    auto row = db.QueryRow("SELECT role, tag_scope, state FROM users WHERE username = BINARY ?", {name});
    if (!row || row->Str("state") != "enable") return std::nullopt;
    return broker::RoleScope{row->Str("role"), row->Str("tag_scope")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct BrokerServeFlags {
  // Tests run the broker on their own directory and executable, with
  // shorter read and run limits (0: the run's 30 minutes).
  std::string dir = defaultDir;
  std::string executable = defaultExecutable;
  int64_t readTimeoutMs = 15000;
  int64_t runTimeoutMs = 0;
};

[[noreturn]] void reexec(const BrokerServeFlags& f) {
  std::vector<std::string> args = {f.executable, "broker", "serve"};
  if (f.dir != defaultDir) args.push_back("--socket-dir=" + f.dir);
  if (f.executable != defaultExecutable) args.push_back("--executable=" + f.executable);
  if (f.readTimeoutMs != 15000) args.push_back("--read-timeout-ms=" + std::to_string(f.readTimeoutMs));
  if (f.runTimeoutMs != 0) args.push_back("--run-timeout-ms=" + std::to_string(f.runTimeoutMs));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  broker::UnblockStopSignals();
  ::execve(f.executable.c_str(), argv.data(), environ);
  throw std::runtime_error("exec " + f.executable + ": " + std::strerror(errno));
}

Action defineBrokerServe(FlagSet& flags) {
  auto f = std::make_shared<BrokerServeFlags>();
  flags.option("--socket-dir", f->dir, "directory of the sockets").hidden();
  flags.option("--executable", f->executable, "program run for each request").hidden();
  flags.option("--read-timeout-ms", f->readTimeoutMs, "time a client has to send its request").hidden();
  flags.option("--run-timeout-ms", f->runTimeoutMs, "time limit of one command run").hidden();
  return [f] {
    broker::Stop stop;
    std::atomic<bool> restart{false};
    // Serve returns only when every request and its hook are over, and the
    // signal watcher ends before a restart replaces the process.
    std::optional<broker::StopOnSignals> signals(std::in_place, stop);
    store::InitLibrary();
    broker::Config cfg;
    cfg.Dir = f->dir;
    cfg.Run = broker::ExecRun(f->executable);
    cfg.PeerUID = broker::PeerUIDFromSocket;
    cfg.Lookup = broker::LookupUser;
    cfg.Role = roleLookup;
    cfg.ReadTimeout = std::chrono::milliseconds(f->readTimeoutMs);
    cfg.Timeout = std::chrono::milliseconds(f->runTimeoutMs);
    cfg.Log = [](const std::string& line) { writeErr("broker: " + line + "\n"); };
    cfg.AfterRequest = [&stop, &restart](const std::vector<std::string>& args) {
      if (args.size() >= 2 && args[0] == "update" && args[1] == "apply") {
        restart = true;
        stop.Request();
      }
    };
    try {
      broker::Serve(stop, std::move(cfg));
    } catch (const std::exception& e) {
      throw AppError("system_error", "broker_failed", e.what());
    }
    signals.reset();
    if (restart) reexec(*f);
  };
}

}  // namespace

extern const Node brokerServe;
const Node brokerServe{"serve",
                       "Serve the apps' sockets until stopped; restarts itself after an update so it runs the new binary",
                       defineBrokerServe, {}, false, {}, true};

}  // namespace cmd
