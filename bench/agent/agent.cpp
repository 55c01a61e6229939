// The agent's resident memory and CPU time per report cycle against a fake
// panel on loopback, then with an open tunnel (control connection and five
// terminal sessions) to a stand-in bastion. The agent side runs in a fresh
// process of this program, so its figures hold nothing of the panel's.
// Usage: bench_agent [cycles]
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/loop.hpp"
#include "agent/tunnel_client.hpp"
#include "core/proc/proc.hpp"
#include "fake_panel.hpp"

using namespace std::chrono_literals;

namespace {

double cpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::string statusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream in(line.substr(name.size() + 1));
      std::string v;
      in >> v;
      return v;
    }
  return "?";
}

// The agent: `cycles` report cycles back to back, each with the real
// collection (this host's /proc, systemctl, the certificate probes, one of
// which finds the fake panel) and one action result.
int agentSide(int port, const std::string& fingerprint, int cycles) {
  agent::Loop loop;
  loop.config = {"https://127.0.0.1:" + std::to_string(port), fingerprint, "", "T0KEN"};
  agent::Paths p;
  p.etcDir = "/nonexistent/tavrion-agent-bench";
  loop.executor = agent::NewExecutor(p);
  loop.collect.paths = p;
  loop.collect.cpuCount = agent::availableCPUs();
  loop.collect.certPorts = {443, 2031, 2083, port};
  std::ostringstream log;
  loop.cycle(log);  // warm: first allocations, page faults of the code
  double self0 = cpuMs(RUSAGE_SELF), kids0 = cpuMs(RUSAGE_CHILDREN);
  auto t0 = agent::Clock::now();
  int failed = 0;
  for (int i = 0; i < cycles; ++i) failed += !loop.cycle(log);
  double wall = std::chrono::duration<double, std::milli>(agent::Clock::now() - t0).count();
  std::printf("cycles %d failed %d\n", cycles, failed);
  std::printf("agent CPU per cycle: %.2f ms (its own), %.2f ms (programs it ran)\n",
              (cpuMs(RUSAGE_SELF) - self0) / cycles, (cpuMs(RUSAGE_CHILDREN) - kids0) / cycles);
  std::printf("wall time per cycle: %.2f ms\n", wall / cycles);
  std::printf("agent resident memory: VmHWM %s kB, VmRSS %s kB\n", statusField("VmHWM").c_str(),
              statusField("VmRSS").c_str());
  if (failed) std::printf("last log: %s", log.str().c_str());
  return failed ? 1 : 0;
}

// The agent with its tunnel up: five terminal sessions (cat in a
// pseudo-terminal each), then an idle stretch with keep-alive lines every
// second, denser than the real 30 s.
int tunnelSide(int port, const std::string& fingerprint) {
  agent::Tunnel t;
  t.Addr = "127.0.0.1:" + std::to_string(port);
  t.Fingerprint = fingerprint;
  t.Token = "T0KEN";
  t.ShellCmd = [](const std::string&) { return std::vector<std::string>{"/bin/cat"}; };
  t.Consent = [] { return true; };
  t.times.keepAlive = 1s;
  agent::Cancel cancel;
  std::thread([&] { t.Run(cancel); }).detach();
  for (int i = 0; i < 1000 && t.openSessions() < agent::maxSessions; ++i) std::this_thread::sleep_for(10ms);
  if (t.openSessions() < agent::maxSessions) {
    std::printf("tunnel: only %d sessions opened\n", t.openSessions());
    std::fflush(stdout);
    ::_exit(1);
  }
  std::this_thread::sleep_for(500ms);  // the sessions' dials and shells settle
  const auto idle = 5s;
  double cpu0 = cpuMs(RUSAGE_SELF);
  std::this_thread::sleep_for(idle);
  double cpu = cpuMs(RUSAGE_SELF) - cpu0;
  std::printf("tunnel with %d sessions: VmRSS %s kB, VmHWM %s kB; idle CPU %.3f %% of a core (%.1f ms in %lld s)\n",
              t.openSessions(), statusField("VmRSS").c_str(), statusField("VmHWM").c_str(),
              cpu / std::chrono::duration<double, std::milli>(idle).count() * 100, cpu,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  std::fflush(stdout);
  // The sessions' ends are not measured.
  ::_exit(0);
}

// The stand-in bastion: accepts the control connection, asks for five
// sessions and keeps every connection open.
struct Bastion {
  std::mutex mu;
  std::vector<std::shared_ptr<tunnel::Stream>> held;
  void serve(std::shared_ptr<tunnel::Stream> s) {
    {
      std::lock_guard<std::mutex> g(mu);
      held.push_back(s);
    }
    try {
      auto hello = tunnel::ParseHello(tunnel::ReadLine(*s, tunnel::after(10s)));
      if (!hello) return;
      tunnel::WriteLine(*s, tunnel::EncodeReply({true, "bench", ""}), tunnel::after(5s));
      if (hello->hello != "control") return;
      for (int i = 0; i < agent::maxSessions; ++i)
        tunnel::WriteLine(*s, tunnel::EncodeOpen({"s" + std::to_string(i), 80, 24, "xterm", ""}), tunnel::after(5s));
      for (;;) tunnel::ReadLine(*s, tunnel::after(60s));
    } catch (const tunnel::Error&) {
    }
  }
  ~Bastion() {
    for (auto& s : held) s->close();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--agent-side")
    return agentSide(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "--tunnel-side") return tunnelSide(std::atoi(argv[2]), argv[3]);
  int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
  if (cycles <= 0) cycles = 50;

  auto id = fakepanel::MakeCert("panel.bench", 24h * 30);
  fakepanel::Server panel(id, [](const fakepanel::Request& r) {
    if (r.body.find("\"action\":\"report\"") != std::string::npos)
      return fakepanel::Answer(200, fakepanel::Success(
                                        R"({"name":"bench","actions":[{"id":"a1","action":"restart_service",)"
                                        R"("param":"not-listed.service"}],"tunnel":{"fingerprint":"","port":""}})"));
    return fakepanel::Answer(200, fakepanel::Success(R"({"name":"bench"})"));
  });
  proc::Spec s;
  s.argv = {"/proc/self/exe", "--agent-side", std::to_string(panel.port()), id.fingerprint(), std::to_string(cycles)};
  s.timeout = std::chrono::minutes(10);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) s.argv[0] = std::string(self, static_cast<std::size_t>(n));
  auto res = proc::Run(s);
  std::cout << res.out << res.err;
  std::printf("goal: under 10240 kB resident and under 20 ms of CPU per cycle\n");

  auto bid = fakepanel::MakeCert("tavrion-bastion", 24h);
  int tunnelRc;
  {
    Bastion b;
    fakepanel::TlsListener l(bid, [&b](std::shared_ptr<tunnel::Stream> st) { b.serve(std::move(st)); });
    proc::Spec ts = s;
    ts.argv = {s.argv[0], "--tunnel-side", std::to_string(l.port()), bid.fingerprint()};
    ts.timeout = std::chrono::minutes(1);
    auto tr = proc::Run(ts);
    std::cout << tr.out << tr.err;
    tunnelRc = tr.ok() ? 0 : 1;
  }
  std::printf("goal: under 12288 kB resident with the tunnel and five sessions, idle under 0.1 %% of a core\n");
  return res.ok() && tunnelRc == 0 ? 0 : 1;
}
