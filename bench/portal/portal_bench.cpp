// Milliseconds per command of the customer space through the broker, for an
// account that sees 500 devices: `portal servers` (session check, lock-free
// read of the list) and `portal login` (one bcrypt comparison), against
// `version` through the broker in the same run, which costs the start of
// the program and the broker's own work; then the list alone in process. The broker serves a temporary
// directory in this process; its children reach the benchmark's database
// through a wrapper, as the configuration file does on a panel host.
// Usage: bench_portal [runs per command] [tavrion]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/fresh_db.hpp"
#include "auth/password.hpp"
#include "broker/serve.hpp"
#include "client.hpp"
#include "core/text/json.hpp"
#include "portal/servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = text::json;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Timing {
  double meanMs = 0, p50Ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string tavrion =
      argc > 2 ? argv[2] : (std::filesystem::path(self).parent_path() / "../../src/tavrion").lexically_normal().string();
  store::Db admin = bench::FreshDatabase(tavrion, "tavrion_bench_portal");

  constexpr int devices = 500;
  {
    store::Db db = store::Open();
    db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('bench-acct', 'bench', 'bench@example.org', ?)",
            {auth::hashPassword("bench password")});
    db.Exec("INSERT INTO servers (id, name, account_id, enrolled_at, last_seen_at, load1, cpu_count, mem_pct,"
            " disk_pct, uptime_s) SELECT CONCAT('dev-', seq), CONCAT('bench.dev', seq), 'bench-acct',"
            " NOW(), NOW(), 0.5, 4, 40, 60, 86400 FROM seq_1_to_" + std::to_string(devices));
    db.Exec("INSERT INTO account_servers (account_id, server_id) SELECT 'bench-acct', id FROM servers");
    db.Exec("INSERT INTO server_tags (server_id, tag) SELECT id, 'web' FROM servers");
  }

  char tmpl[] = "/tmp/tavrion-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/run", wrapper = std::string(tmpl) + "/tavrion-child";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec /usr/bin/env";
    for (const char* k : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
      if (const char* v = std::getenv(k)) w << " " << shellQuote(std::string(k) + "=" + v);
    w << " " << shellQuote(tavrion) << " \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0700);

  broker::Stop stop;
  broker::Config cfg;
  cfg.Dir = dir;
  cfg.Run = broker::ExecRun(wrapper);
  cfg.PeerUID = broker::PeerUIDFromSocket;
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>({::getuid(), ::getgid()}); };
  cfg.Role = [](const std::string&) { return std::optional<broker::RoleScope>({"admin", ""}); };
  std::thread server([&] { broker::Serve(stop, cfg); });
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/user.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto ask = [&](const std::string& app, const std::vector<std::string>& args, const std::string& input) {
    json req{{"args", args}, {"actor", app + ":bench"}, {"ip", "192.0.2.1"}, {"stdin", input}};
    return broker_client::Exchange(dir + "/" + app + ".sock", req.dump()).data;
  };
  auto time = [&](const std::string& app, const std::vector<std::string>& args, const std::string& input,
                  const std::string& mustHold) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      std::string out = ask(app, args, input);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (out.find(mustHold) == std::string::npos) {
        std::fprintf(stderr, "%s answered: %s\n", args.back().c_str(), out.substr(0, 400).c_str());
        std::exit(1);
      }
    }
    std::sort(ms.begin(), ms.end());
    Timing t;
    for (double x : ms) t.meanMs += x;
    t.meanMs /= static_cast<double>(ms.size());
    t.p50Ms = ms[ms.size() / 2];
    return t;
  };

  std::string login = ask("user", {"portal", "login", "--username=bench"}, "bench password\n");
  std::string token = text::ParseJSONOrThrow(login)["results"]["session"][0]["token"];
  ask("admin", {"version"}, "");  // warm the page cache
  Timing version = time("admin", {"version"}, "", "\"success\": true");
  Timing servers = time("user", {"portal", "servers", "--session=" + token}, "", "bench.dev500");
  Timing logins = time("user", {"portal", "login", "--username=bench"}, "bench password\n", "\"token\"");
  // The list alone, in this process on an open connection: the database
  // server's share and the items' writing, without the start, the
  // connection and the session check.
  std::vector<double> listMs;
  {
    store::Db db = store::Open();
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto l = portal::accountServers(db, "bench-acct", store::Now());
      listMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (l.count != devices) std::exit(1);
    }
    std::sort(listMs.begin(), listMs.end());
  }

  std::printf("through the broker, %d runs each, an account with %d devices\n", runs, devices);
  std::printf("%-16s %9s %9s %8s\n", "command", "mean ms", "p50 ms", "/version");
  auto row = [&](const char* name, const Timing& t) {
    std::printf("%-16s %9.2f %9.2f %8.2f\n", name, t.meanMs, t.p50Ms, t.meanMs / version.meanMs);
  };
  row("version", version);
  row("portal servers", servers);
  row("portal login", logins);
  std::printf("the list alone, on an open connection in this process: p50 %.2f ms\n", listMs[listMs.size() / 2]);

  stop.Request();
  server.join();
  std::filesystem::remove_all(tmpl);
  admin.Simple("DROP DATABASE IF EXISTS `tavrion_bench_portal`");
  return 0;
}
