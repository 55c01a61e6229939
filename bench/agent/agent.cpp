// The agent's resident memory and CPU time per report cycle against a fake
// panel on loopback. The agent side runs in a fresh process of this program,
// so its figures hold nothing of the panel's.
// Usage: bench_agent [cycles]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/loop.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--agent-side")
    return agentSide(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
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
  return res.ok() ? 0 : 1;
}
