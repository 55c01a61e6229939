// bench_backup [MiB]: a database of metric points whose dump is about MiB
// mebibytes of SQL (default 1024), then the program's dump and verify
// against `mariadb-dump | gzip` run by hand in the same run, and the
// process's peak memory before and after the dump (the dump is streamed, so
// it does not grow with the database).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/fresh_db.hpp"
#include "dbbackup/dbbackup.hpp"

namespace {

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

template <class F>
double seconds(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  // One dumped point is about 52 bytes of SQL.
  long points = mib * 1048576 / 52;
  const long servers = 1000;
  long perServer = points / servers + 1;
  std::string name = "bench_backup";
  store::Db admin = bench::FreshDatabase("", name);
  {
    store::Db db = store::Open();
    db.Simple("SET SESSION foreign_key_checks = 0");
    db.Simple("SET SESSION unique_checks = 0");
    double gen = seconds([&] {
      db.Exec("INSERT INTO servers (id, name, enrolled_at, last_seen_at, disk_pct) "
              "SELECT CONCAT('id-', LPAD(seq, 6, '0')), CONCAT('srv', LPAD(seq, 6, '0')), NOW(), NOW(), 60 "
              "FROM seq_0_to_" + std::to_string(servers - 1));
      for (long from = 0; from < servers; from += 50)
        db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
                "SELECT s.id, '2025-01-01' + INTERVAL p.seq MINUTE, RAND() * 4, RAND() * 100, RAND() * 100 "
                "FROM (SELECT CONCAT('id-', LPAD(seq, 6, '0')) AS id FROM seq_0_to_" +
                    std::to_string(servers - 1) + " WHERE seq >= ? AND seq < ?) s JOIN seq_0_to_" +
                    std::to_string(perServer - 1) + " p",
                {from, from + 50});
    });
    long long rows = db.QueryRow("SELECT COUNT(*) FROM server_metrics")->Int(0);
    std::printf("%lld metric points generated in %.1f s\n", rows, gen);
  }

  std::string dir = (std::filesystem::temp_directory_path() / "tavrion-bench-backup").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  dbbackup::Folder folder(dir);
  long before = peakKiB();
  dbbackup::Backup b;
  double dump = seconds([&] { b = folder.Create(dbbackup::Clock::now()); });
  long after = peakKiB();
  double verify = seconds([&] { folder.Verify(b.Name); });

  // The same dump by hand, through the shell's pipe, into the same folder.
  config::Config c = config::Load();
  proc::Spec s;
  s.argv = {"/bin/sh", "-c",
            "mariadb-dump --host=\"$1\" --port=\"$2\" --user=\"$3\" --single-transaction --no-tablespaces "
            "--routines \"$4\" | gzip > \"$5\"",
            "sh", c.DBHost, c.DBPort, c.DBUser, c.DBName, dir + "/by-hand.sql.gz"};
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p)
    if (std::string(*p).rfind("MYSQL_PWD=", 0) != 0) env.emplace_back(*p);
  env.push_back("MYSQL_PWD=" + c.DBPass);
  s.env = env;
  proc::Result hr;
  double hand = seconds([&] { hr = proc::Run(s); });
  if (!hr.ok()) {
    std::fprintf(stderr, "mariadb-dump | gzip failed: %s\n", hr.err.c_str());
    return 1;
  }
  proc::Spec z;
  z.argv = {"/bin/sh", "-c", "gzip -dc \"$1\" | wc -c", "sh", dir + "/" + b.Name};
  double sqlMiB = std::atof(proc::Run(z).out.c_str()) / 1048576.0;
  double handVerify = seconds([&] {
    proc::Spec t;
    t.argv = {"/bin/sh", "-c", "gzip -t \"$1\"", "sh", dir + "/by-hand.sql.gz"};
    proc::Run(t);
  });

  std::printf("dump: %.0f MiB of SQL, %.1f MiB compressed\n", sqlMiB, static_cast<double>(b.Size) / 1048576.0);
  std::printf("  tavrion dump:          %6.1f s  %6.1f MiB/s\n", dump, sqlMiB / dump);
  std::printf("  mariadb-dump | gzip:   %6.1f s  %6.1f MiB/s  (tavrion at %.0f %%)\n", hand, sqlMiB / hand,
              100.0 * hand / dump);
  std::printf("  tavrion verify:        %6.1f s  %6.1f MiB/s; gzip -t %.1f s\n", verify, sqlMiB / verify, handVerify);
  std::printf("  peak memory (VmHWM): %.1f MiB before the dump, %.1f MiB after\n", before / 1024.0, after / 1024.0);
  std::filesystem::remove_all(dir);
  admin.Simple("DROP DATABASE IF EXISTS `" + name + "`");
  return 0;
}
