// Posts well-formed agent reports through `tavrion api exec` for fleets of
// enrolled servers, four at a time, and prints reports per second and the
// cost of one report. Every report must succeed: each failure is printed
// with its answer, and any failure makes the run fail.
// Usage: bench_reports <tavrion> [reports per fleet]
// Runs against the database named by the TAVRION_DB_* variables (a fresh
// one is made per fleet size and dropped afterwards).
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/fresh_db.hpp"
#include "core/proc/proc.hpp"
#include "core/secret/secret.hpp"
#include "core/text/json.hpp"
#include "store/store.hpp"

namespace {

std::string bin;

proc::Result tavrion(const std::vector<std::string>& args, const std::string& input = "") {
  proc::Spec s;
  s.argv.push_back(bin);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.input = input;
  return proc::Run(s);
}

// The number of reports that failed.
int runFleet(int servers, int reports) {
  std::string name = "bench_reports_" + std::to_string(servers);
  store::Db admin = bench::FreshDatabase(bin, name);
  store::Db db = store::Open();
  db.Simple("START TRANSACTION");
  for (int i = 0; i < servers; ++i)
    db.Exec("INSERT INTO servers (id, name, token_hash, enrolled_at, last_seen_at) VALUES (UUID(), ?, ?, NOW(), NOW())",
            {"srv" + std::to_string(i), secret::Hash("token-" + std::to_string(i))});
  db.Simple("COMMIT");

  text::json data{{"load1", 0.5},  {"cpu_count", 4}, {"mem_pct", 40},       {"disk_pct", 55},
                  {"uptime_s", 3600}, {"failed_units", text::json::array()}, {"capabilities", {"reboot", "shell"}},
                  {"cert_days_left", 80}, {"cert_port", 443},
                  {"certs", {{{"port", 443}, {"not_after", "2031-01-01T00:00:00Z"}, {"subject", "CN=x"}}}}};
  std::atomic<int> next{0}, failed{0};
  std::mutex printing;
  auto worker = [&] {
    for (int i; (i = next++) < reports;) {
      text::json req{{"command", "agent"}, {"action", "report"}, {"token", "token-" + std::to_string(i % servers)},
                     {"remote_ip", "192.0.2.1"}, {"args", text::json::array()}, {"data", data}};
      auto r = tavrion({"api", "exec", "--output=json"}, req.dump());
      if (r.out.find("\"success\": true") != std::string::npos) continue;
      ++failed;
      std::lock_guard<std::mutex> hold(printing);
      std::fprintf(stderr, "report %d of srv%d failed (exit %d): %s%s\n", i, i % servers, r.exitCode, r.out.c_str(),
                   r.err.c_str());
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < 4; ++w) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("fleet %6d servers: %d reports in %.2f s, %.1f reports/s, %.2f ms per report (4 at a time), %d failed\n",
              servers, reports, secs, reports / secs, secs * 1000 * 4 / reports, failed.load());
  admin.Simple("DROP DATABASE IF EXISTS `" + name + "`");
  return failed.load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_reports <tavrion> [reports]\n");
    return 2;
  }
  bin = argv[1];
  int reports = argc > 2 ? std::atoi(argv[2]) : 400;
  int failed = 0;
  for (int servers : {100, 10000}) failed += runFleet(servers, reports);
  if (failed > 0) {
    std::fprintf(stderr, "%d reports failed\n", failed);
    return 1;
  }
}
