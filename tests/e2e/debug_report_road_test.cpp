// `debug report` through the program, on a private /etc and install root
// whose logs hold secrets in the shapes a setting, a URL, a command line and
// a key take, a key cut off by the tail among them: the report, masked or
// raw, on standard output and in its file, carries none of them.
#include <sys/stat.h>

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
