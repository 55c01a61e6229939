#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/debug.hpp"
#include "cmd/frame.hpp"
#include "diagreport/diagreport.hpp"
#include "fake_runner.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string unitShow(const std::string& active, const std::string& sub, const std::string& file = "enabled",
                     int restarts = 0, int pid = 0, const std::string& load = "loaded") {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub + "\nResult=success\nNRestarts=" +
         std::to_string(restarts) + "\nMainPID=" + std::to_string(pid) +
         "\nActiveEnterTimestamp=Mon 2025-03-03 10:00:01 UTC\nUnitFileState=" + file + "\n";
}

// A panel host in a temporary tree: every unit running, every file in its
// place and mode, every program answering as on a sound host.
class ReportHost {
 public:
  ReportHost() {
    for (const auto& u : diagreport::debugUnits()) units[u.name] = unitShow("active", "running");
    units["tavrion-broker"] = unitShow("active", "running", "enabled", 0, 41);
    t.write("proc/41/status", "Name:\ttavrion\nUmask:\t0022\nUid:\t0\t0\t0\t0\nNoNewPrivs:\t0\n");
    t.write("proc/meminfo", "MemTotal:       1000 kB\nMemAvailable:    500 kB\n");
    t.write("proc/hostname", "web-7\n");
    t.write("root/config/tavrion.conf", "DB_PASS=x\n");
    ::chmod(t.file("root/config/tavrion.conf").c_str(), 0600);
    t.write("root/webapp/admin/public/index.php", "<?php");
    t.write("root/logs/admin-php-error.log", "");
    t.write("bin/tavrion", "");
    fs::create_directories(t.file("run"));
    t.write("run/admin.sock", "");
    t.write("run/api.sock", "");
    for (const auto& e : fs::recursive_directory_iterator(t.file("root/webapp")))
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod(t.file("root/webapp").c_str(), 0755);
    programs["nginx"] = "nginx: configuration file /etc/nginx/nginx.conf test is successful";
  }

  diagreport::Host host() {
    diagreport::Host h;
    h.InstallTree = t.file("root");
    h.RunDir = t.file("run");
    h.Binary = t.file("bin/tavrion");
    h.ProcRoot = t.file("proc");
    h.Meminfo = t.file("proc/meminfo");
    h.HostnamePath = t.file("proc/hostname");
    h.PHPPools = t.file("etc/php/*/fpm-tavrion-*/php-fpm.conf");
    h.NginxErrorLog = t.file("nginx/error.log");
    h.BrokerApps = {"admin", "api", "user", "bastion"};
    h.Version = "0.2.0";
    h.Run = [this](const proc::Call& c) {
      calls.push_back(c);
      proc::Ran r;
      r.started = true;
      r.exitCode = 0;
      std::string first = c.args.empty() ? "" : c.args[0];
      if (c.program == "systemctl" && first == "show") {
        auto it = units.find(c.args[1]);
        r.out = it == units.end() ? unitShow("inactive", "dead", "", 0, 0, "not-found") : it->second;
      } else if (auto it = programs.find(c.program + " " + first); it != programs.end()) {
        r.out = it->second;
      } else if (auto it2 = programs.find(c.program); it2 != programs.end()) {
        r.out = it2->second;
      }
      if (c.program == "nginx" && nginxStatus) {
        r.exitCode = nginxStatus;
        r.error = "exit status 1";
      }
      return r;
    };
    h.StatFS = [this](const std::string& p, struct statvfs& s) {
      s = {};
      s.f_blocks = 100;
      s.f_bfree = 100 - (p == "/" ? rootBlocks : 10);
      s.f_files = 100;
      s.f_ffree = 90;
      return 0;
    };
    h.PanelHostname = [] { return std::string("panel.example.org"); };
    h.OpenDB = openDB;
    return h;
  }

  TempDir t;
  std::map<std::string, std::string> units;
  std::map<std::string, std::string> programs;
  int nginxStatus = 0;
  unsigned long rootBlocks = 10;
  std::function<store::Db()> openDB = []() -> store::Db { throw std::runtime_error("dial tcp: refused"); };
  std::vector<proc::Call> calls;
};

std::vector<std::string> findings(const diagreport::Report& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Findings) out.push_back(f.Level + " " + f.Title);
  return out;
}

const diagreport::Section* section(const diagreport::Report& r, const std::string& title) {
  for (const auto& s : r.Sections)
    if (s.Title == title) return &s;
  return nullptr;
}

diagreport::Report collect(ReportHost& fh, int lines = 40) {
  diagreport::Report r{"tavrion", "0.2.0", {}, {}};
  diag::Scrubber sc(true);
  diagreport::collectReport(r, sc, lines, fh.host());
  return r;
}

TEST(Report, SoundHostHasNoFindingButTheDatabase) {
  ReportHost fh;
  auto r = collect(fh);
  EXPECT_EQ(findings(r), (std::vector<std::string>{"ERROR the panel's database cannot be opened"}));
  std::vector<std::string> titles;
  for (const auto& s : r.Sections) titles.push_back(s.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"System", "Tavrion", "Updates (last lines of update.log)", "Services",
                                                "Tavrion data", "Processes", "Permissions",
                                                "Tavrion configuration tests", "Tavrion logs", "Configuration tests",
                                                "Journals"}));
  for (const auto& s : r.Sections) EXPECT_NE(s.Body.back(), '\n') << s.Title;
  EXPECT_EQ(section(r, "Tavrion data")->Body,
            "database: cannot open (dial tcp: refused)\npanel host name: panel.example.org");
  EXPECT_EQ(section(r, "Processes")->Body, "tavrion-broker pid 41: Umask=0022 NoNewPrivs=0 Uid=0");
  EXPECT_EQ(section(r, "Updates (last lines of update.log)")->Body,
            "(no update recorded yet: the journal starts with the first update made by a version that writes it)");
  std::string services = section(r, "Services")->Body;
  EXPECT_EQ(services.substr(0, services.find('\n')),
            "unit                      state            result   restarts  since");
  EXPECT_NE(services.find("\ntavrion-broker            active/running   success  0         Mon 2025-03-03 10:00:01 UTC\n"),
            std::string::npos)
      << services;
  // Every program under its own limit.
  for (const auto& c : fh.calls) EXPECT_GT(c.timeout.count(), 0) << c.program;
}

TEST(Report, ServicesAndJournals) {
  ReportHost fh;
  fh.units["cron"] = unitShow("inactive", "dead", "disabled");
  fh.units["mariadb"] = unitShow("failed", "failed", "enabled");
  fh.units["fail2ban"] = unitShow("activating", "auto-restart", "enabled", 5);
  fh.units.erase("ssh");
  fh.programs["systemctl --failed"] = "mariadb.service loaded failed failed MariaDB";
  fh.programs["journalctl -k"] = "kernel: Out of memory: Killed process 12 (php-fpm)";
  auto r = collect(fh, 7);
  auto f = findings(r);
  EXPECT_EQ(f, (std::vector<std::string>{"ERROR mariadb is failed (failed)", "WARN fail2ban is activating (auto-restart)",
                                      "WARN fail2ban restarted 5 times", "WARN systemd reports failed units",
                                      "ERROR the panel's database cannot be opened",
                                      "WARN the kernel killed processes for lack of memory in the last 7 days"}));
  std::string services = section(r, "Services")->Body;
  EXPECT_NE(services.find("\ncron "), std::string::npos);
  EXPECT_EQ(services.find("\nssh "), std::string::npos);
  std::string journals = section(r, "Journals")->Body;
  EXPECT_NE(journals.find("--- journalctl -u cron (warnings and above)"), std::string::npos);
  EXPECT_EQ(journals.find("-u ssh "), std::string::npos);
  bool sawJournal = false;
  for (const auto& c : fh.calls)
    if (c.program == "journalctl" && c.args[0] == "-u" && c.args[1] == "nginx") {
      sawJournal = true;
      EXPECT_EQ(c.args, (std::vector<std::string>{"-u", "nginx", "-p", "warning", "-n", "7", "--no-pager", "-o",
                                                  "short-iso"}));
      EXPECT_EQ(c.timeout, std::chrono::seconds(8));
    }
  EXPECT_TRUE(sawJournal);
}

TEST(Report, UpdateJournal) {
  struct Case {
    std::string journal;
    bool failed;
  } cases[] = {
      {"2025-03-01T00:00:00Z 0.1.0 -> 0.2.0 FAILED 3s swap: denied\n2025-03-02T00:00:00Z 0.1.0 -> 0.2.0 OK 4s\n", false},
      {"2025-03-01T00:00:00Z 0.1.0 -> 0.2.0 OK 4s\n2025-03-02T00:00:00Z 0.2.0 -> 0.3.0 FAILED 1s no space\n\n", true},
  };
  for (const auto& c : cases) {
    ReportHost fh;
    fh.t.write("root/logs/update.log", c.journal);
    auto r = collect(fh);
    bool found = false;
    for (const auto& f : r.Findings)
      if (f.Title == "the last update failed") {
        found = true;
        EXPECT_EQ(f.Detail, "2025-03-02T00:00:00Z 0.2.0 -> 0.3.0 FAILED 1s no space");
      }
    EXPECT_EQ(found, c.failed) << c.journal;
  }
}

TEST(Report, Resources) {
  struct Case {
    unsigned long rootBlocks;
    std::string meminfo;
    std::vector<std::string> want;
  } cases[] = {
      {89, "MemTotal: 100 kB\nMemAvailable: 8 kB\n", {}},
      {96, "MemTotal: 100 kB\nMemAvailable: 7 kB\n",
       {"WARN the disk of / is filling up (96% blocks, 10% inodes)", "WARN little memory available (7%)"}},
      {97, "garbage\n", {"ERROR the disk of / is almost full (97% blocks, 10% inodes)"}},
  };
  for (const auto& c : cases) {
    ReportHost fh;
    fh.rootBlocks = c.rootBlocks;
    fh.t.write("proc/meminfo", c.meminfo);
    diagreport::Report r;
    diagreport::checkResources(r, fh.host());
    EXPECT_EQ(findings(r), c.want);
  }
}

TEST(Product, Processes) {
  ReportHost fh;
  fh.units["tavrion-broker"] = unitShow("active", "running", "enabled", 0, 41);
  fh.t.write("proc/41/status", "Umask:\t0077\nNoNewPrivs:\t1\n");
  fh.units["tavrion-api-fpm"] = unitShow("active", "running", "enabled", 0, 52);
  fh.t.write("proc/52/status", "Umask:\t0022\nUid:\t998\t998\t998\t998\nNoNewPrivs:\t0\n");
  diagreport::Report r;
  diagreport::collectProcesses(r, fh.host());
  EXPECT_EQ(r.Sections[0].Body,
            "tavrion-broker pid 41: Umask=0077 NoNewPrivs=1 Uid=-\n"
            "tavrion-api-fpm master pid 52: uid=998 NoNewPrivs=0 Umask=0022");
  EXPECT_EQ(findings(r), (std::vector<std::string>{"WARN the broker runs with umask 0077"}));
  // A stopped broker: no line, no finding.
  fh.units["tavrion-broker"] = unitShow("inactive", "dead", "enabled", 0, 0);
  diagreport::Report stopped;
  diagreport::collectProcesses(stopped, fh.host());
  EXPECT_TRUE(stopped.Findings.empty());
  EXPECT_EQ(stopped.Sections[0].Body.find("tavrion-broker"), std::string::npos);
}

TEST(Product, Permissions) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership fixtures need root";
  ReportHost fh;
  ::chmod(fh.t.file("root/config/tavrion.conf").c_str(), 0640);
  fs::remove(fh.t.file("run/api.sock"));
  for (int i = 0; i < 7; i++) fh.t.write("root/webapp/api/src/f" + std::to_string(i) + ".php", "x");
  for (int i = 0; i < 7; i++) ::chmod(fh.t.file("root/webapp/api/src/f" + std::to_string(i) + ".php").c_str(), 0600);
  ::chmod(fh.t.file("root/webapp/api").c_str(), 0755);
  ::chmod(fh.t.file("root/webapp/api/src").c_str(), 0755);
  fh.t.write("root/webapp/admin/sessions/sess_1", "x");
  ::chmod(fh.t.file("root/webapp/admin/sessions/sess_1").c_str(), 0600);
  fh.t.write("root/webapp/api/public/index.php", "x");
  ::chmod(fh.t.file("root/webapp/api/public").c_str(), 0755);
  ::chmod(fh.t.file("root/webapp/api/public/index.php").c_str(), 0644);
  fh.programs["runuser"] = "";
  diagreport::Host h = fh.host();
  auto base = h.Run;
  h.Run = [base](const proc::Call& c) {
    proc::Ran r = base(c);
    // The api pool's account is refused its entry point.
    if (c.program == "runuser" && c.args[1] == "tavrion-api") {
      r.out = "runuser: cannot read";
      r.exitCode = 1;
      r.error = "exit status 1";
    }
    return r;
  };
  diagreport::Report r;
  diagreport::collectPermissions(r, h);
  std::string conf = fh.t.file("root/config/tavrion.conf");
  std::string apiEntry = fh.t.file("root/webapp/api/public/index.php");
  EXPECT_EQ(findings(r),
            (std::vector<std::string>{"ERROR the broker socket of the api panel is missing",
                                      "WARN " + conf + " is readable by other users (mode 0640)",
                                      "ERROR 7 files or folders of the panels' code are not readable by the PHP pools",
                                      "ERROR the api pool's account tavrion-api cannot read " + apiEntry}));
  EXPECT_EQ(r.Findings[0].Detail, fh.t.file("run/api.sock") + ": the panel answers \"broker not reachable\"");
  std::string detail = r.Findings[2].Detail;
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 5);
  EXPECT_EQ(detail.find("sessions"), std::string::npos);
  std::string body = r.Sections[0].Body;
  EXPECT_NE(body.find("0640 root:root " + conf + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("panels' code (9 files), by mode and owner:\n     7  file 0600 root:root\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("can each pool's account open its entry point?\nadmin (tavrion-admin): true\n"
                      "api (tavrion-api): false"),
            std::string::npos)
      << body;
}

TEST(Product, ConfigurationTests) {
  struct Case {
    std::string nginx;
    std::vector<std::string> want;
  } cases[] = {
      {"nginx: configuration file /etc/nginx/nginx.conf test is successful", {}},
      {"nginx: [emerg] open() \"/run/nginx.pid\" failed (13: Permission denied)",
       {"INFO nginx configuration test fails"}},
      {"nginx: [emerg] unknown directive \"serverr\"", {"ERROR nginx configuration test fails"}},
  };
  for (const auto& c : cases) {
    ReportHost fh;
    fh.programs["nginx"] = c.nginx;
    diagreport::Report r;
    diagreport::collectConfigTests(r, fh.host());
    EXPECT_EQ(findings(r), c.want);
    EXPECT_EQ(r.Sections[0].Body, "nginx -t:\n" + c.nginx);
  }
  ReportHost fh;
  fh.t.write("etc/php/8.2/fpm-tavrion-admin/php-fpm.conf", "");
  fh.t.write("etc/php/8.2/fpm-tavrion-api/php-fpm.conf", "");
  fh.t.write("etc/php/8.2/fpm-other/php-fpm.conf", "");
  fh.programs["/usr/sbin/php-fpm8.2"] = "ERROR: [pool api] cannot get uid";
  diagreport::Report r;
  diagreport::collectConfigTests(r, fh.host());
  EXPECT_EQ(findings(r), (std::vector<std::string>{"ERROR php-fpm configuration test fails for fpm-tavrion-admin",
                                                   "ERROR php-fpm configuration test fails for fpm-tavrion-api"}));
  EXPECT_NE(r.Sections[0].Body.find("\n\nphp-fpm8.2 -t (fpm-tavrion-api):\nERROR: [pool api] cannot get uid"),
            std::string::npos);
  bool saw = false;
  for (const auto& c : fh.calls)
    if (c.program == "/usr/sbin/php-fpm8.2") {
      saw = true;
      EXPECT_EQ(c.args[0], "-t");
      EXPECT_EQ(c.args[1], "--fpm-config");
      EXPECT_EQ(c.timeout, std::chrono::seconds(10));
    }
  EXPECT_TRUE(saw);
}

TEST(Product, Logs) {
  ReportHost fh;
  fh.t.write("root/logs/api-php-error.log", "old\n[13-Mar] open(/x): Permission denied\n");
  fh.t.write("root/logs/admin-auth.log", "Permission denied\n");
  diagreport::Report r;
  diagreport::collectLogs(r, 5, fh.host());
  EXPECT_EQ(findings(r), (std::vector<std::string>{"WARN recent \"Permission denied\" errors in api-php-error.log"}));
  std::string body = r.Sections[0].Body;
  EXPECT_EQ(body.substr(0, body.find("--- api-fpm.log")),
            "--- admin-php-error.log\n(empty)\n--- api-php-error.log\nold\n[13-Mar] open(/x): Permission denied\n"
            "--- admin-fpm.log\n(open " +
                fh.t.file("root/logs/admin-fpm.log") + ": no such file or directory)\n");
  EXPECT_NE(body.find("--- nginx error.log\n(open "), std::string::npos);
}

class WithDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("diagreport");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  static testing_support::TestDatabase* database;
};
testing_support::TestDatabase* WithDatabase::database = nullptr;

TEST_F(WithDatabase, DataAndIdentifiers) {
  auto db = store::Open();
  db.Exec("DELETE FROM users");
  int n = 0;
  for (auto [name, email] : std::vector<std::pair<std::string, std::string>>{
           {"Root", "ops@example.org"}, {"admin", ""}, {"jo", "jo@example.org"}, {"margaret", "Margaret@Example.org"}})
    db.Exec("INSERT INTO users (id, username, email, password) VALUES (?, ?, ?, 'x')",
            {"u" + std::to_string(++n), name, email});
  ReportHost fh;
  fh.openDB = [] { return store::Open(); };
  diagreport::Host h = fh.host();
  diag::Scrubber sc(true);
  diagreport::registerProductIdentifiers(sc, h);
  EXPECT_EQ(sc.Apply("Root admin jo margaret ops@example.org jo@example.org panel.example.org"),
            "Root admin jo USER#1 EMAIL#1 EMAIL#2 DOMAIN#1");
  diagreport::Report r;
  diagreport::collectData(r, h);
  EXPECT_TRUE(r.Findings.empty());
  std::string body = r.Sections[0].Body;
  EXPECT_EQ(body.rfind("schema version: ", 0), 0u) << body;
  EXPECT_NE(body.find("\nusers: 4\naudit_log: 0\npanel host name: panel.example.org"), std::string::npos) << body;
}

using testing_support::ReadFile;

TEST_F(WithDatabase, WholeReportCarriesNoPlantedSecret) {
  auto db = store::Open();
  db.Exec("DELETE FROM users");
  db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'margaret', 'maggie@example.org', 'x')");
  const std::vector<std::string> secrets = {
      "hunter2-pass", "tok_9f8e7d6c5b4a", "JBSWY3DPEHPK3PXP4QWERTYZ2345ABCD", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
      "c2Vzc2lvbj0xMjM0NTY3OA", "dbpa55word", "AKIAIOSFODNN7EXAMPLE0123456789ab", "s3cr3t-hook",
      "quotedFirst", "quotedSecond", "quotedThird", "semiMid", "semiAmp", "semiComma", "pwdValue77", "at@pass",
      "LEAKVALUE9",
      // The forms of the web applications' logs and of the command lines
      // they record.
      "nextLineQ", "crValueQ", "urlQmarkQ", "urlHashQ", "ftpQ", "slashQ", "phpArrQ", "varDumpQ", "secretKeyQ",
      "keyBaseQ", "awsQ", "curlQ", "sshpwQ", "pgpBodyQ", "cutKeyQ", "updQ",
  };
  ReportHost fh;
  fh.openDB = [] { return store::Open(); };
  fh.t.write("root/logs/admin-php-error.log",
             "PHP Warning: login failed password=hunter2-pass for margaret from 198.51.100.23\n"
             "curl -H 'Authorization: Bearer tok_9f8e7d6c5b4a' https://api.example\n"
             "totp_secret: JBSWY3DPEHPK3PXP4QWERTYZ2345ABCD\n"
             "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"
             "Cookie: session=c2Vzc2lvbj0xMjM0NTY3OA\n"
             "mysqldump -u tavrion -pdbpa55word tavrion\n"
             "key AKIAIOSFODNN7EXAMPLE0123456789ab used\n"
             "POST https://hook:s3cr3t-hook@hooks.example.net/x by maggie@example.org\n"
             "db: password = \"quotedFirst quotedSecond quotedThird\"\n"
             "DB_PASSWORD=semiHead;semiMid&semiAmp,semiComma\n"
             "mysql_pwd=pwdValue77\n"
             "GET https://hook:at@pass@hooks.example.net/y\n");
  // A log larger than the window that is read: the window starts inside a
  // line, after the setting's name and before its value.
  std::string window = "=LEAKVALUE9\n";
  const std::string filler = [] {
    std::string f;
    for (int i = 0; i < 3500; ++i) f += "a ";
    return f;
  }();
  while (window.size() + filler.size() + 1 < 262144) window += filler + "\n";
  window += std::string(262144 - window.size() - 1, 'b') + "\n";
  fh.t.write("root/logs/api-php-error.log", "PHP Notice: reconnecting with DB_PASSWORD" + window);
  fh.t.write("root/logs/admin-auth.log",
             "login: password:\nnextLineQ\n"
             "password=\rcrValueQ\n"
             "GET https://bob:pa?urlQmarkQ@hooks.example.net/ https://bob:pa#urlHashQ@hooks.example.net/\n"
             "ftp://bob:pw?ftpQ@files.example.net mysql://app:pa/slashQ@db.example.net/x\n"
             "Array\n(\n    'password' => 'phpArrQ two',\n)\n"
             "array(1) {\n  [\"password\"]=>\n  string(8) \"varDumpQ\"\n}\n"
             "{\"secret_key\": \"secretKeyQ\"}\n"
             "SECRET_KEY_BASE=keyBaseQ AWS_SECRET_ACCESS_KEY=awsQ\n"
             "curl -s -u bob:curlQ https://api.example\n"
             "sshpass -p sshpwQ ssh root@backup.example\n"
             "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYpgpBodyQ\n=pgpBodyQ\n-----END PGP PRIVATE KEY BLOCK-----\n");
  // A log whose last lines start inside a key: its BEGIN line is cut off.
  std::string cut = "-----BEGIN RSA PRIVATE KEY-----\nMIIEcutKeyQ1\ncutKeyQ2+/abc\ncutKeyQ3==\n-----END RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 37; ++i) cut += "[13-Mar] pool admin: child " + std::to_string(i) + " started\n";
  fh.t.write("root/logs/admin-fpm.log", cut);
  fh.t.write("root/logs/update.log",
             "2025-03-02T00:00:00Z 0.2.0 -> 0.3.0 FAILED 1s download from 198.51.100.23?token=tok_9f8e7d6c5b4a "
             "via https://bob:pa?updQ@mirror.example.net/x\n");
  fh.programs["journalctl -u"] = "2025-03-03T10:00:01+0000 web-7 sshd[12]: Failed password for margaret";
  std::string file = fh.t.file("out/report.txt");
  fs::create_directories(fh.t.file("out"));
  cmd::settings().outputFormat = "json";
  for (bool raw : {false, true}) {
    testing::internal::CaptureStdout();
    cmd::debugReport(fh.host(), raw, 40, file);
    std::string out = testing::internal::GetCapturedStdout();
    text::json item = text::ParseJSONOrThrow(out)["results"]["debug"][0];
    std::string report = item["report"];
    for (const auto& s : secrets) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << " raw=" << raw;
      EXPECT_EQ(ReadFile(file).find(s), std::string::npos) << s;
    }
    EXPECT_EQ(ReadFile(file), report);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string id : {"margaret", "maggie@example.org", "198.51.100.23", "web-7", "panel.example.org"})
      EXPECT_EQ(report.find(id) == std::string::npos, !raw) << id << " raw=" << raw;
    EXPECT_EQ(item["errors"], 1);
    EXPECT_EQ(item["warnings"], 0);
    // The findings carry the text's aliases and none of its secrets.
    EXPECT_EQ(item["findings"][0]["title"], "the last update failed");
    std::string detail = item["findings"][0]["detail"];
    EXPECT_NE(report.find("[ERROR] the last update failed\n        " + detail + "\n"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("198.51.100.23") == std::string::npos, !raw) << detail;
    EXPECT_NE(detail.find("token=[REDACTED]"), std::string::npos) << detail;
  }
  cmd::settings() = cmd::Settings{};
}

TEST(Command, LinesBoundsAndFile) {
  ReportHost fh;
  cmd::settings().outputFormat = "json";
  for (int bad : {4, 501}) {
    try {
      cmd::debugReport(fh.host(), false, bad, "");
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, "invalid_lines");
      EXPECT_EQ(e.Msg, "--lines must be between 5 and 500");
    }
  }
  EXPECT_TRUE(fh.calls.empty());
  for (int good : {5, 500}) {
    testing::internal::CaptureStdout();
    cmd::debugReport(fh.host(), false, good, "");
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
  }
  // An existing file keeps its mode; a folder that is not there fails.
  fh.t.write("kept.txt", "old content that is longer than nothing");
  ::chmod(fh.t.file("kept.txt").c_str(), 0640);
  testing::internal::CaptureStdout();
  cmd::debugReport(fh.host(), false, 5, fh.t.file("kept.txt"));
  testing::internal::GetCapturedStdout();
  struct stat st;
  ::stat(fh.t.file("kept.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(fh.t.file("kept.txt")).rfind("Quillbar diagnostic report (format 1)\n", 0), 0u);
  testing::internal::CaptureStdout();
  try {
    cmd::debugReport(fh.host(), false, 5, fh.t.file("missing/report.txt"));
    ADD_FAILURE() << "written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "report_write_failed");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  cmd::settings() = cmd::Settings{};
}

}  // namespace
