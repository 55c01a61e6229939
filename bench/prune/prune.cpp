// `tavrion fleet prune` over a large fleet while agents report beside it, as
// cron runs it at night: the servers each hold one point eight days old (all
// of them expire); a hundred customer accounts hold ten devices each, and
// twenty of them, with a day of points a minute on each device and 1,000
// alerts in a package of 1 MiB, are over their quota, so the quota trim
// deletes their oldest points too. Agents' reports go through `tavrion api
// exec` at a steady rate for a few seconds before the prune, during it and
// a few seconds after, and a probe beside them reports, one after another,
// a server of the batch being trimmed. Prints prune's own time and answer,
// and the time each report took (from its start to its answer): before,
// during and after the prune, and the probe's, the longest of each, with
// the machine's load. Every report must
// succeed: each failure is printed with its answer, and any makes the run
// fail.
// Usage: bench_prune <tavrion> [servers] [reports per second] [agents at once]
//                    [servers with a week]
//   default: 100000 servers, 32 reports a second, 32 at once, none with a
//   week. The last gives that many servers (after the accounts' devices)
//   eight days of points a minute instead of their one point: each loses a
//   day of 1,440 points, so the batches are bounded by their points.
// Runs against the database named by the TAVRION_DB_* variables (a fresh
// one is made and dropped afterwards).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/fresh_db.hpp"
#include "core/dbmigrate/dbmigrate.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"
#include "schema/schema.hpp"
#include "store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string bin;

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one + " (5 min " + five + ")";
}

std::string seq(int n) { return "seq_0_to_" + std::to_string(n - 1); }

void makeFleet(store::Db& db, int servers, int weeks) {
  auto t0 = Clock::now();
  db.Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('tiny', 'tiny', 1)");
  db.Exec("INSERT INTO accounts (id, username, email, password, package_id) "
          "SELECT CONCAT('acct-', LPAD(seq, 3, '0')), CONCAT('cust', seq), CONCAT('cust', seq, '@example.com'), 'x', "
          "IF(seq < 20, 'tiny', NULL) FROM seq_0_to_99");
  // Tokens are "token-" and the number; the first 1,000 servers are the
  // accounts' devices, ten each.
  for (int from = 0; from < servers; from += 10000)
    db.Exec("INSERT INTO servers (id, name, account_id, token_hash, enrolled_at, last_seen_at) "
            "SELECT CONCAT('id-', LPAD(seq, 6, '0')), CONCAT('srv', LPAD(seq, 6, '0')), "
            "IF(seq < 1000, CONCAT('acct-', LPAD(seq DIV 10, 3, '0')), NULL), SHA2(CONCAT('token-', seq), 256), "
            "NOW(), NOW() FROM " + seq(servers) + " WHERE seq >= ? AND seq < ?",
            {from, from + 10000});
  for (int from = 0; from < servers; from += 10000)
    db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
            "SELECT CONCAT('id-', LPAD(seq, 6, '0')), UTC_TIMESTAMP() - INTERVAL 8 DAY - INTERVAL MOD(seq, 3600) SECOND, "
            "0.5, 40, 50 FROM " + seq(servers) + " WHERE seq >= ? AND seq < ?",
            {from, from + 10000});
  for (int from = 1000; from < 1000 + weeks; from += 50)
    db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
            "SELECT CONCAT('id-', LPAD(s.seq, 6, '0')), UTC_TIMESTAMP() - INTERVAL p.seq MINUTE, 0.5, 40, "
            "50 + MOD(p.seq, 7) * 0.5 FROM " + seq(servers) + " s JOIN seq_1_to_11520 p WHERE s.seq >= ? AND s.seq < ?",
            {from, std::min(from + 50, 1000 + weeks)});
  // The over-quota accounts: 14,400 points (691,200 bytes) and 1,000 alerts
  // (400,000) each.
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT CONCAT('id-', LPAD(s.seq, 6, '0')), UTC_TIMESTAMP() - INTERVAL p.seq MINUTE, 0.5, 40, "
          "50 + MOD(p.seq, 7) * 0.5 FROM seq_0_to_199 s JOIN seq_1_to_1440 p");
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity, resolved_at) "
          "SELECT UUID(), CONCAT('id-', LPAD(a.seq * 10, 6, '0')), 'disk', 'warning', NOW() "
          "FROM seq_0_to_19 a JOIN seq_1_to_1000 n");
  for (const dbmigrate::File& f : schema::Files())
    if (std::string_view(f.Path).find("server_disk_days") != std::string_view::npos) {
      store::Db m = store::OpenForMigration();
      m.ExecScript(f.Content);
    }
  db.Simple("ANALYZE TABLE servers, server_metrics, server_disk_days");
  std::printf("%d servers, %lld points (%lld expired), %lld alerts, %lld days of roll-up, made in %.1f s\n", servers,
              static_cast<long long>(db.QueryRow("SELECT COUNT(*) FROM server_metrics")->Int(0)),
              static_cast<long long>(
                  db.QueryRow("SELECT COUNT(*) FROM server_metrics WHERE at < UTC_TIMESTAMP() - INTERVAL 7 DAY")->Int(0)),
              static_cast<long long>(db.QueryRow("SELECT COUNT(*) FROM alerts")->Int(0)),
              static_cast<long long>(db.QueryRow("SELECT COUNT(*) FROM server_disk_days")->Int(0)),
              std::chrono::duration<double>(Clock::now() - t0).count());
}

struct Report {
  double start = 0, secs = 0;  // from the run's start
  bool ok = false;
};

// The reports that ended before the prune began, that overlapped it, and
// that began after it ended.
enum class When { before, during, after };
When when(const Report& r, double from, double to) {
  if (r.start + r.secs < from) return When::before;
  if (r.start > to) return When::after;
  return When::during;
}

void summary(const char* what, const std::vector<Report>& reports, When which, double from, double to) {
  std::vector<double> t;
  int failed = 0;
  for (const Report& r : reports)
    if (when(r, from, to) == which) {
      t.push_back(r.secs);
      failed += r.ok ? 0 : 1;
    }
  if (t.empty()) {
    std::printf("  reports %-16s none\n", what);
    return;
  }
  std::sort(t.begin(), t.end());
  std::printf("  reports %-16s %5zu, median %.3f s, p99 %.3f s, longest %.3f s, %d failed\n", what, t.size(),
              t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)], t.back(), failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_prune <tavrion> [servers] [reports per second] [agents at once]\n");
    return 2;
  }
  bin = argv[1];
  const int servers = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 32;
  const int agents = argc > 4 ? std::atoi(argv[4]) : 32;
  const int weeks = argc > 5 ? std::atoi(argv[5]) : 0;
  if (servers < 1000 || rate < 1 || agents < 1 || weeks < 0 || weeks > servers - 1000) return 2;

  const std::string name = "bench_prune";
  store::Db admin = bench::FreshDatabase(bin, name);
  {
    store::Db db = store::Open();
    makeFleet(db, servers, weeks);
  }
  std::printf("load before: %s\n", loadAverage().c_str());
  store::Db status = store::Open();
  auto deadlocks = [&] { return status.QueryRow("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'")->Int(1); };
  const int64_t deadlocksBefore = deadlocks();

  // Report i starts at i / rate seconds (or as soon as an agent is free),
  // for the servers in a stride that covers the fleet.
  const auto t0 = Clock::now();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::mutex keeping;
  std::vector<Report> reports, probes;
  // One report of a server, kept in `into`.
  auto report = [&](int server, std::vector<Report>& into) {
    text::json req{{"command", "agent"}, {"action", "report"}, {"token", "token-" + std::to_string(server)},
                   {"remote_ip", "192.0.2.1"}, {"args", text::json::array()},
                   {"data", {{"load1", 0.5}, {"cpu_count", 4}, {"mem_pct", 40}, {"disk_pct", 55}, {"uptime_s", 3600},
                             {"capabilities", {"reboot", "shell"}}}}};
    proc::Spec s;
    s.argv = {bin, "api", "exec", "--output=json"};
    s.input = req.dump();
    const auto began = Clock::now();
    proc::Result r = proc::Run(s);
    Report rep{since(began), std::chrono::duration<double>(Clock::now() - began).count(),
               r.out.find("\"success\": true") != std::string::npos};
    std::lock_guard<std::mutex> hold(keeping);
    into.push_back(rep);
    if (!rep.ok)
      std::fprintf(stderr, "report of srv%06d failed (exit %d): %s%s\n", server, r.exitCode, r.out.c_str(),
                   r.err.c_str());
  };
  auto agent = [&] {
    for (;;) {
      const int i = next++;
      const auto due = t0 + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / rate);
      std::this_thread::sleep_until(due);
      if (stop) return;
      report(static_cast<int>((static_cast<int64_t>(i) * 7919) % servers), reports);
    }
  };
  std::vector<std::thread> pool;
  for (int a = 0; a < agents; ++a) pool.emplace_back(agent);
  // The reports spread over the fleet seldom meet the few servers of the
  // batch in hand; the probe reports, one after the other, the first server
  // whose expired points are not deleted yet, which is in the batch being
  // trimmed or the next, and once none is left a device of an account over
  // its quota, whose trim comes last.
  std::atomic<bool> probing{false};
  std::thread probe([&] {
    store::Db db = store::Open();
    std::string from = "id-000000";
    for (int n = 0; !stop; ++n) {
      if (!probing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto row = db.QueryRow("SELECT server_id FROM server_metrics WHERE server_id >= ? "
                             "AND at < UTC_TIMESTAMP() - INTERVAL 7 DAY ORDER BY server_id LIMIT 1",
                             {from});
      if (row) from = row->Str(0);
      report(row ? std::atoi(from.c_str() + 3) : n % 200, probes);
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(5));
  proc::Spec prune;
  prune.argv = {bin, "fleet", "prune", "--output=json"};
  const double pruneFrom = since(Clock::now());
  probing = true;
  proc::Result pr = proc::Run(prune);
  probing = false;
  const double pruneTo = since(Clock::now());
  const std::string loadDuring = loadAverage();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& t : pool) t.join();
  probe.join();

  text::json answer = text::ParseJSON(pr.out);
  const bool pruned = answer.is_object() && answer.value("success", false);
  std::printf("fleet prune: %.1f s, %s\n", pruneTo - pruneFrom,
              pruned ? answer["results"]["fleet"][0].dump().c_str() : (pr.out + pr.err).c_str());
  std::printf("load at its end: %s\n", loadDuring.c_str());
  std::printf("deadlocks the database server undid meanwhile (each transaction run again): %lld\n",
              static_cast<long long>(deadlocks() - deadlocksBefore));
  summary("before it", reports, When::before, pruneFrom, pruneTo);
  summary("beside it", reports, When::during, pruneFrom, pruneTo);
  summary("after it", reports, When::after, pruneFrom, pruneTo);
  summary("of the probe", probes, When::during, pruneFrom, pruneTo);
  int failed = 0;
  for (const std::vector<Report>* list : {&reports, &probes})
    for (const Report& r : *list) failed += r.ok ? 0 : 1;
  admin.Simple("DROP DATABASE IF EXISTS `" + name + "`");
  if (!pruned || failed > 0) {
    std::fprintf(stderr, "%s%d reports failed\n", pruned ? "" : "the prune failed; ", failed);
    return 1;
  }
}
