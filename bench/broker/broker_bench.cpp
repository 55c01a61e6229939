// Requests per second and latency of commands run through the broker
// against running the same `tavrion` command directly, at 1, 16 and 64
// concurrent clients. The broker serves a temporary directory in this
// process; its role lookup answers "admin" without a database so that the
// figures are the broker's own.
// Usage: bench_broker [requests per level] [tavrion]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broker/policy.hpp"
#include "broker/serve.hpp"
#include "client.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0, meanMs = 0, p50Ms = 0, p99Ms = 0;
  int ok = 0, busy = 0, other = 0;
};

template <class One>
Figures measure(int clients, int total, One one) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      for (int i = 0; i < total / clients; ++i) {
        auto s = Clock::now();
        int kind = one();
        lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        (kind == 0 ? ok : kind == 1 ? busy : other)++;
      }
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  double sum = 0;
  for (double x : all) sum += x;
  f.rps = static_cast<double>(all.size()) / secs;
  f.meanMs = sum / static_cast<double>(all.size());
  f.p50Ms = all[all.size() / 2];
  f.p99Ms = all[all.size() * 99 / 100];
  f.ok = ok;
  f.busy = busy;
  f.other = other;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 640;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string tavrion =
      argc > 2 ? argv[2] : (std::filesystem::path(self).parent_path() / "../../src/tavrion").lexically_normal().string();

  char tmpl[] = "/tmp/tavrion-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/run";
  broker::Stop stop;
  broker::Config cfg;
  cfg.Dir = dir;
  cfg.Run = broker::ExecRun(tavrion);
  cfg.PeerUID = broker::PeerUIDFromSocket;
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>({::getuid(), ::getgid()}); };
  cfg.Role = [](const std::string&) { return std::optional<broker::RoleScope>({"admin", ""}); };
  std::thread server([&] { broker::Serve(stop, cfg); });
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/bastion.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string busy = broker::Refused(broker::Refusal("busy", "too many requests in flight"));
  struct Load {
    const char* app;
    std::vector<std::string> args;  // as the client sends them
    std::vector<std::string> flags;  // what the broker appends
  };
  const Load admin{"admin", {"version"}, {"--actor=admin:bench", "--client-ip=192.0.2.1", "--output=json",
                                          "--rbac-role=admin", "--rbac-scope="}};
  const Load bastion{"bastion", {"bastion", "sweep"}, {"--actor=bastion", "--client-ip=192.0.2.1", "--output=json"}};

  auto spec = [&](const Load& l) {
    proc::Spec s;
    s.argv = {tavrion};
    s.argv.insert(s.argv.end(), l.args.begin(), l.args.end());
    s.argv.insert(s.argv.end(), l.flags.begin(), l.flags.end());
    s.env = proc::Env({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"});
    s.keepStderr = false;
    return s;
  };
  // An answer is right when it is what the direct run prints.
  auto viaBroker = [&](const Load& l, const std::string& brokerDir) {
    text::json req{{"args", l.args}, {"actor", "admin:bench"}, {"ip", "192.0.2.1"}, {"stdin", ""}};
    std::string body = req.dump(), sock = brokerDir + "/" + l.app + ".sock", want = proc::Run(spec(l)).out;
    return [=] {
      auto a = broker_client::Exchange(sock, body);
      if (a.connectErr) return 2;
      if (a.data == busy) return 1;
      return a.data == want ? 0 : 2;
    };
  };
  auto direct = [&](const Load& l) {
    proc::Spec s = spec(l), once = spec(l);
    std::string want = proc::Run(once).out;
    return [s, want] { return proc::Run(s).out == want ? 0 : 2; };
  };

  std::printf("broker against direct runs of %s, %d requests per row\n", tavrion.c_str(), total);
  std::printf("%-28s %8s %9s %9s %9s %7s %6s %6s\n", "load", "req/s", "mean ms", "p50 ms", "p99 ms", "ok", "busy",
              "error");
  // The broker alone: a child that answers at once, without starting.
  std::string nullDir = std::string(tmpl) + "/null";
  broker::Config nullCfg = cfg;
  nullCfg.Dir = nullDir;
  const std::string version = proc::Run(spec(admin)).out;
  nullCfg.Run = [version](const std::vector<std::string>&, const std::string&, broker::Clock::time_point) {
    return version;
  };
  broker::Stop nullStop;
  std::thread nullServer([&] { broker::Serve(nullStop, nullCfg); });
  for (int i = 0; i < 500 && !std::filesystem::exists(nullDir + "/bastion.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto row = [](const std::string& name, const Figures& f) {
    std::printf("%-28s %8.0f %9.3f %9.3f %9.3f %7d %6d %6d\n", name.c_str(), f.rps, f.meanMs, f.p50Ms, f.p99Ms, f.ok,
                f.busy, f.other);
  };
  measure(4, 40, direct(admin));  // warm the page cache
  for (int clients : {1, 16}) {
    Figures n = measure(clients, total * 4, viaBroker(admin, nullDir));
    row("admin x" + std::to_string(clients) + " broker, no child", n);
  }
  struct Level {
    int clients;
    const Load* load;
  };
  for (Level lv : {Level{1, &admin}, Level{16, &admin}, Level{64, &admin}, Level{64, &bastion}}) {
    std::string name = std::string(lv.load->app) + " " + lv.load->args.back() + " x" + std::to_string(lv.clients);
    Figures d = measure(lv.clients, total, direct(*lv.load));
    Figures b = measure(lv.clients, total, viaBroker(*lv.load, dir));
    row(name + " direct", d);
    row(name + " broker", b);
    if (b.busy == 0) std::printf("%-28s %+8.3f ms per request added by the broker\n", "", b.meanMs - d.meanMs);
    else std::printf("%-28s %d of %d answered busy at the cap\n", "", b.busy, total);
  }
  stop.Request();
  nullStop.Request();
  server.join();
  nullServer.join();
  std::filesystem::remove_all(tmpl);
  return 0;
}
