// `debug report` through the program, on a private /etc and install root
// whose logs hold secrets in the shapes a setting, a URL, a command line and
// a key take, a key cut off by the tail among them: the report, masked or
// raw, on standard output and in its file, carries none of them.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "planted.hpp"
#include "road.hpp"
#include "support.hpp"

using namespace road;

TEST(DebugReportRoad, NoSecretOfALogReachesTheReport) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace";
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  PrivateRoot root(tmp.file("root"));

  // Each line of a log, and the parts of its secret that must not be kept.
  struct {
    const char* line;
    std::vector<std::string> secret;
  } cases[] = {
      {"db: password = \"correctQ horseQ batteryQ stapleQ\"", {"correctQ", "horseQ", "batteryQ", "stapleQ"}},
      {"secret: 'twoQ quotedQ' end", {"twoQ", "quotedQ"}},
      {"DB_PASSWORD=AbcQ;DefQ&GhiQ,JklQ next", {"AbcQ", "DefQ", "GhiQ", "JklQ"}},
      {"export MYSQL_PWD=pwdValue77", {"pwdValue77"}},
      {"mysql_pwd='pwdQ wordQ'", {"pwdQ", "wordQ"}},
      {"GET https://hook:atQ@passQ@hooks.example.net/y", {"atQ", "passQ"}},
      {"{\"password\":\"jsonQ tailQ\",\"user\":\"bob\"}", {"jsonQ", "tailQ"}},
      // The forms of the web applications' own logs and of the command
      // lines they record.
      {"login failed, password:\nnextLineQ", {"nextLineQ"}},
      {"password=\rcrValueQ", {"crValueQ"}},
      {"GET https://bob:pa?qmarkQ@hooks.example.net/ https://bob:pa#hashQ@hooks.example.net/", {"qmarkQ", "hashQ"}},
      {"ftp://bob:pw?ftpQ@files.example.net", {"ftpQ"}},
      {"Array\n(\n    'password' => 'phpArrQ twoQ',\n)", {"phpArrQ", "twoQ"}},
      {"array(1) {\n  [\"password\"]=>\n  string(8) \"varDumpQ\"\n}", {"varDumpQ"}},
      {"{\"secret_key\": \"secretKeyQ\"} SECRET_KEY_BASE=keyBaseQ AWS_SECRET_ACCESS_KEY=awsQ",
       {"secretKeyQ", "keyBaseQ", "awsQ"}},
      {"curl -s -u bob:curlQ https://api.example", {"curlQ"}},
      {"sshpass -p sshpwQ ssh root@backup.example", {"sshpwQ"}},
      {"key:\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYpgpBodyQ\n=pgpSumQ\n-----END PGP PRIVATE KEY BLOCK-----",
       {"pgpBodyQ", "pgpSumQ"}},
  };
  std::string log;
  for (const auto& c : cases) log += std::string("PHP Notice: ") + c.line + "\n";
  writeFile("/quillbar/tavrion/logs/admin-php-error.log", log);
  // A log larger than the window that is read: the window starts inside a
  // line, after the setting's name and before its value, and holds fewer
  // lines than the report shows.
  std::string window = "=LEAKVALUE9\n";
  const std::string filler(8000, 'a');
  while (window.size() + filler.size() + 1 < 262144) window += filler + "\n";
  window += std::string(262144 - window.size() - 1, 'b') + "\n";
  writeFile("/quillbar/tavrion/logs/api-php-error.log", "PHP Notice: reconnecting with DB_PASSWORD" + window);

  // A log whose last five lines start inside a key: its BEGIN line is cut
  // off.
  writeFile("/quillbar/tavrion/logs/admin-fpm.log",
            "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nbodyOneQ+/Ab\nbodyTwoQ\nbodyEndQ==\n"
            "-----END OPENSSH PRIVATE KEY-----\n[13-Mar] NOTICE: ready\n[13-Mar] NOTICE: child 7 started\n");
  const std::vector<std::string> keyBody = {"bodyOneQ", "bodyTwoQ", "bodyEndQ"};

  const std::string file = tmp.file("report.txt");
  for (auto [raw, lines] : {std::pair{false, 50}, {true, 50}, {true, 5}}) {
    SCOPED_TRACE(std::string(raw ? "raw" : "masked") + ", lines " + std::to_string(lines));
    std::vector<std::string> args{"debug", "report", "--lines=" + std::to_string(lines), "--file=" + file};
    if (raw) args.push_back("--raw");
    json env = envelopeOf(args);
    ASSERT_EQ(env["success"], true) << env.dump();
    std::string report = env["results"]["debug"][0]["report"];
    // The logs were read: the lines are there, their values are not.
    if (lines == 50) {
      EXPECT_NE(report.find("DB_PASSWORD=[REDACTED] next"), std::string::npos) << report;
      EXPECT_NE(report.find("password = \"[REDACTED]\""), std::string::npos) << report;
    }
    EXPECT_NE(report.find("[13-Mar] NOTICE: child 7 started"), std::string::npos) << report;
    std::string written = readFile(file);
    EXPECT_EQ(written, report);
    for (const auto& c : cases)
      for (const auto& s : c.secret) {
        EXPECT_EQ(env.dump().find(s), std::string::npos) << s << " of: " << c.line;
        EXPECT_EQ(written.find(s), std::string::npos) << s << " of: " << c.line;
      }
    for (const auto& s : keyBody) EXPECT_EQ(env.dump().find(s), std::string::npos) << s;
    EXPECT_EQ(env.dump().find("LEAKVALUE9"), std::string::npos);
    EXPECT_EQ(written.find("LEAKVALUE9"), std::string::npos);
  }
}

// The journal (a stand-in journalctl over the units a stand-in systemctl
// reports), nginx's error log, the PHP pools' logs and MariaDB's lines hold
// secrets in the forms a panel host's neighbours print them, each journal
// line with its time, host and program, a key whose BEGIN line falls outside
// the journal lines asked for among them: the report carries none of them.
TEST(DebugReportRoad, NoSecretOfTheJournalOrTheNeighboursLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace";
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  PrivateRoot root(tmp.file("root"));
  // nginx's log folder of the run's own: a tmpfs over /var/log.
  ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() { ::umount2("/var/log", MNT_DETACH); }
  } unmount;

  std::vector<std::string> secrets;
  // A journal line of `program` at second `s`, classic or ISO as journalctl's
  // outputs write them.
  auto line = [](int s, const std::string& program, const std::string& message, bool iso = false) {
    char t[64];
    std::snprintf(t, sizeof t, iso ? "2025-12-17T14:%02d:%02d+0000" : "Dec 17 14:%02d:%02d", s / 60 % 60, s % 60);
    return std::string(t) + " panelhost " + program + ": " + message + "\n";
  };

  // The product's own journal: a key whose BEGIN line is more than the
  // report's lines above its END line, a JSON value on the line after its
  // name, a value with an escaped quote, a framework's key.
  std::string broker = line(0, "tavrion[7]", "-----BEGIN PRIVATE KEY-----");
  for (int i = 0; i < 60; ++i) {
    std::string word = "keyBodyQ" + std::to_string(i) + "x";
    std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + std::to_string(i) + word;
    secrets.push_back(word);
    broker += line(i + 1, "tavrion[7]", body, i % 2);
  }
  broker += line(61, "tavrion[7]", "-----END PRIVATE KEY-----");
  broker += line(62, "tavrion[7]", "{\"user\":\"bob\",\"password\":");
  broker += line(62, "tavrion[7]", "\"jsonBreakQ\"}");
  broker += line(63, "tavrion[7]", "{\"password\":\"escOneQ\\\"escTwoQ tail\"}", true);
  broker += line(64, "tavrion[7]", "APP_KEY=base64:Wy0KIGGfbuAh0fBN/B2mnysposOBLPz/zosSYkkpXQMk4=");
  secrets.insert(secrets.end(), {"jsonBreakQ", "escOneQ", "escTwoQ", "Wy0KIGGfbuAh0fBN", "B2mnysposOBLPz",
                                 "zosSYkkpXQMk4"});
  writeFile(tmp.file("journal/tavrion-broker"), broker);

  // MariaDB's statements.
  std::string mariadb =
      line(1, "mariadbd[455]", "Query\tCREATE USER 'app'@'localhost' IDENTIFIED BY 'sqlCreateQ'", true) +
      line(2, "mariadbd[455]", "Query\tGRANT ALL ON tavrion.* TO 'app'@'%' IDENTIFIED BY 'it''s sqlGrantQ'", true) +
      line(3, "mariadbd[455]", "Query\tSET PASSWORD FOR 'app'@'%' = PASSWORD('sqlSetQ')", true) +
      line(4, "mariadbd[455]", "Query\tALTER USER app IDENTIFIED WITH mysql_native_password BY \"sqlAlterQ\"", true);
  secrets.insert(secrets.end(), {"sqlCreateQ", "sqlGrantQ", "sqlSetQ", "sqlAlterQ"});
  writeFile(tmp.file("journal/mariadb"), mariadb);

  // Command lines as sudo and the shells' tools log them.
  std::string cron =
      line(1, "sudo[91]", "root : TTY=pts/0 ; PWD=/root ; USER=root ; COMMAND=/usr/bin/htpasswd -b /etc/nginx/.htpasswd admin htpwQ") +
      line(2, "sudo[92]", "root : TTY=pts/0 ; USER=root ; COMMAND=/usr/bin/redis-cli -h 127.0.0.1 -a redisQ ping") +
      line(3, "sudo[93]", "root : TTY=pts/0 ; USER=root ; COMMAND=/usr/local/bin/sync-tool --db-password optionQ") +
      line(4, "lftp[94]", "---> PASS ftpOneQ ftpTwoQ") +
      line(5, "wg-quick[95]", "PresharedKey = aB3/dE5+fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7bC=") +
      line(6, "sudo[96]", "root : TTY=pts/0 ; USER=root ; COMMAND=/usr/bin/mysql -u root --password tavrion");
  secrets.insert(secrets.end(), {"htpwQ", "redisQ", "optionQ", "ftpOneQ", "ftpTwoQ", "aB3/dE5", "fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7bC"});
  writeFile(tmp.file("journal/cron"), cron);

  // PHP's stack frames, XML and a registry's credentials in the pools' log
  // and in nginx's.
  writeFile("/quillbar/tavrion/logs/api-php-error.log",
            "[17-Dec-2025 14:00:00 UTC] PHP Fatal error:  Uncaught PDOException: SQLSTATE[HY000] [1045] Access denied\n"
            "Stack trace:\n"
            "#0 /quillbar/tavrion/webapp/api/src/Db.php(21): PDO->__construct('mysql:host=127.0.0.1', 'tavrion', "
            "'pdoPassQ', Array)\n"
            "#1 /quillbar/tavrion/webapp/api/src/Mail.php(9): ftp_login(Object(FTP\\Connection), 'bob', 'ftpLoginQ')\n"
            "#2 {main}\n"
            "[17-Dec-2025 14:00:01 UTC] PHP Notice:  config <password>xmlElemQ</password> "
            "<add key=\"DbPassword\" value=\"xmlAddQ\"/>\n");
  writeFile("/var/log/nginx/error.log",
            "2025/12/17 14:00:00 [error] 812#812: *1 FastCGI sent in stderr: \"PHP message: #0 /srv/x.php(3): "
            "mysqli_connect('db', 'app', 'nginxPhpQ', 'appdb')\" while reading response header from upstream\n"
            "2025/12/17 14:00:01 [warn] 812#812: registry {\"auths\":{\"r.example\":{\"auth\": \"registryAuthQ\"}}}\n"
            "2025/12/17 14:00:05 [error] 812#812: *9 open() \"/quillbar/tavrion/webapp/download/backup.tar\" failed "
            "(2: No such file or directory), client: 203.0.113.7, server: panel, request: \"GET "
            "/download/backup.tar?exp=1766000000&sig=sigQ HTTP/1.1\", host: \"panel.example.net\"\n");
  secrets.insert(secrets.end(),
                 {"pdoPassQ", "ftpLoginQ", "xmlElemQ", "xmlAddQ", "nginxPhpQ", "registryAuthQ", "sigQ"});

  // A JSON object inside a JSON string, as a container's log and an
  // application's request log write it, behind the journal's prefix and
  // without it (in the journal of a unit the report reads); Monolog's
  // context; the tools' own forms.
  writeFile(tmp.file("journal/ssh"),
            line(1, "dockerd[300]",
                 "{\"log\":\"{\\\"user\\\":\\\"bob\\\",\\\"api_key\\\":\\\"dockerKeyQ\\\"}\\n\","
                 "\"stream\":\"stdout\",\"time\":\"2025-12-17T14:00:01.1Z\"}") +
                line(2, "dockerd[300]",
                     "level=info msg=\"{\\\"body\\\":\\\"{\\\\\\\"username\\\\\\\":\\\\\\\"bob\\\\\\\","
                     "\\\\\\\"password\\\\\\\":\\\\\\\"deepQ tailQ\\\\\\\"}\\\"}\"") +
                line(3, "redis-server[301]", "AUTH redisAuthQ") +
                line(4, "redis-server[301]", "CONFIG SET requirepass reqPassQ") +
                line(5, "redis-server[301]", "masterauth masterQ") +
                line(5, "dockerd[300]",
                     "{\"log\":\"+ mysqldump -u root -p\\\"dumpQ twoQ\\\" --all-databases\\n\",\"stream\":\"stderr\"}") +
                line(6, "sudo[302]",
                     "root : TTY=pts/0 ; USER=root ; COMMAND=/usr/bin/smbclient //nas/backup -U alice%smbQ"));
  secrets.insert(secrets.end(),
                 {"dockerKeyQ", "deepQ", "tailQ", "redisAuthQ", "reqPassQ", "masterQ", "smbQ", "dumpQ", "twoQ"});
  writeFile("/quillbar/tavrion/logs/user-php-error.log",
            "{\"body\":\"{\\\"username\\\":\\\"bob\\\",\\\"password\\\":\\\"bodyPassQ\\\"}\"}\n"
            "[2025-12-17T14:00:02.000000+00:00] app.ERROR: login {\"request\":\"{\\\"password\\\":\\\"monoQ\\\"}\"} []\n"
            "#0 /quillbar/tavrion/webapp/api/config.php(4): define('DB_PASSWORD', 'defineQ')\n"
            "#1 /quillbar/tavrion/webapp/api/src/Cache.php(12): Redis->auth('cacheAuthQ')\n"
            "[17-Dec-2025 14:00:03 UTC] PHP Warning:  connect redis://:redisUrlQ@10.0.0.5:6379/0 failed\n"
            "[17-Dec-2025 14:00:04 UTC] PHP Notice:  settings <entry key=\"password\">entryQ</entry>\n");
  secrets.insert(secrets.end(), {"bodyPassQ", "monoQ", "defineQ", "cacheAuthQ", "redisUrlQ", "entryQ"});
  // The last update failed with a secret in its error: the finding repeats
  // the line.
  writeFile("/quillbar/tavrion/logs/update.log",
            "2025-12-17T14:00:06Z update 1.4.0 -> 1.4.1 FAILED duration=2s error=fetch "
            "https://mirror:updateQ@releases.example.net/1.4.1: 401\n");
  secrets.push_back("updateQ");

  // The stand-ins: every unit loaded and active, each unit's journal its
  // last lines.
  writeFile(tmp.file("bin/systemctl"),
            "#!/bin/sh\n[ \"$1\" = show ] || exit 0\n"
            "printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\nResult=success\\nNRestarts=0\\n"
            "MainPID=0\\nActiveEnterTimestamp=Wed 2025-12-17 14:00:00 UTC\\nUnitFileState=enabled\\n'\n",
            std::filesystem::perms(0755));
  writeFile(tmp.file("bin/journalctl"),
            "#!/bin/sh\nn=10 unit=\nwhile [ $# -gt 0 ]; do\n  case $1 in -n) n=$2; shift ;; -u) unit=$2; shift ;; esac\n"
            "  shift\ndone\n[ -n \"$unit\" ] || exit 0\n[ -f " + shellQuote(tmp.file("journal")) +
                "/\"$unit\" ] || exit 0\nexec tail -n \"$n\" " + shellQuote(tmp.file("journal")) + "/\"$unit\"\n",
            std::filesystem::perms(0755));
  const std::vector<std::string> env = {"PATH=" + tmp.file("bin") + ":" + envOf("PATH")};

  const std::string file = tmp.file("report.txt");
  for (auto [raw, lines] : {std::pair{false, 50}, {true, 50}, {false, 5}}) {
    SCOPED_TRACE(std::string(raw ? "raw" : "masked") + ", lines " + std::to_string(lines));
    std::vector<std::string> args{"debug", "report", "--lines=" + std::to_string(lines), "--file=" + file,
                                  "--output=json"};
    if (raw) args.push_back("--raw");
    auto r = testing_support::RunTavrion(args, "", env);
    json e = json::object();
    try {
      e = text::ParseJSONOrThrow(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << r.out << r.err;
    }
    ASSERT_EQ(e.value("success", false), true) << e.dump();
    std::string report = e["results"]["debug"][0]["report"];
    EXPECT_EQ(readFile(file), report);
    // The journals and the logs were read: their lines are there, their
    // secrets are not.
    EXPECT_NE(report.find("--- journalctl -u mariadb (warnings and above)"), std::string::npos) << report;
    if (lines == 50) {
      EXPECT_NE(report.find("IDENTIFIED BY '[REDACTED]'"), std::string::npos) << report;
      EXPECT_NE(report.find("PDO->__construct('mysql:host="), std::string::npos) << report;
      EXPECT_NE(report.find("[REDACTED PRIVATE KEY]"), std::string::npos) << report;
      EXPECT_NE(report.find("COMMAND=/usr/bin/mysql -u root --password tavrion"), std::string::npos) << report;
      EXPECT_NE(report.find("define('DB_PASSWORD', '[REDACTED]')"), std::string::npos) << report;
      EXPECT_NE(report.find("GET /download/backup.tar?exp=1766000000&sig=[REDACTED] HTTP/1.1"), std::string::npos)
          << report;
    }
    // The update's failure is a finding, its secret not.
    bool failed = false;
    for (const auto& f : e["results"]["debug"][0]["findings"])
      failed = failed || f.value("title", "") == "the last update failed";
    EXPECT_TRUE(failed) << e.dump();
    for (const auto& s : secrets) {
      EXPECT_EQ(report.find(s), std::string::npos) << s;
      EXPECT_EQ(e.dump().find(s), std::string::npos) << s;
    }
  }
}

// The logs' folder is written by the bastion's user too: what that user
// leaves under the product's logs' names (a FIFO, a link to a file only root
// reads, a device, a folder) holds no report up and lets nothing of such a
// file through; each log's place in the report says why it was not read.
TEST(DebugReportRoad, WhatStandsInALogsPlaceIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace";
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  PrivateRoot root(tmp.file("root"));
  writeFile("/quillbar/tavrion/logs/api-fpm.log", "[13-Mar] NOTICE: ready\n");
  const auto& kinds = testing_support::plantedKinds();
  const std::string logs = "/quillbar/tavrion/logs/";
  const std::vector<std::string> names = {"admin-fpm.log", "admin-php-error.log", "user-fpm.log", "user-auth.log"};
  std::vector<std::unique_ptr<testing_support::Plant>> plants;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    plants.push_back(std::make_unique<testing_support::Plant>(kinds[i], logs + names[i]));
    ASSERT_TRUE(plants.back()->made()) << kinds[i].name << ": " << std::strerror(errno);
  }
  // The update journal's place too.
  testing_support::Plant update(kinds[0], logs + "update.log");
  ASSERT_TRUE(update.made());

  json env = envelopeOf({"debug", "report", "--raw"});
  ASSERT_EQ(env["success"], true) << env.dump();
  std::string report = env["results"]["debug"][0]["report"];
  for (std::size_t i = 0; i < kinds.size(); ++i)
    EXPECT_NE(report.find("--- " + names[i] + "\n(" + logs + names[i] + " " + kinds[i].said + ")\n"),
              std::string::npos)
        << kinds[i].name << "\n" << report;
  EXPECT_NE(report.find("== Updates (last lines of update.log) ==\n(" + logs + "update.log " + kinds[0].said + ")"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("--- api-fpm.log\n[13-Mar] NOTICE: ready\n"), std::string::npos) << report;
  EXPECT_EQ(env.dump().find("Zq9planted"), std::string::npos) << report;
}
