#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cmd/log.hpp"
#include "cmd/server.hpp"
#include "core/hostfile/hostfile.hpp"
#include "host_fixture.hpp"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;
using ServerCommands = HostCommands;

proc::Ran ranOK(std::string out = "") {
  proc::Ran r;
  r.started = true;
  r.exitCode = 0;
  r.out = std::move(out);
  return r;
}

struct Panel {
  TempDir dir;
  panelhost::Paths paths;
  FakeRunner run;
  Panel() {
    paths.certPath = dir.file("cert.pem");
    paths.keyPath = dir.file("key.pem");
    paths.vhostFiles = {dir.file("admin.conf"), dir.file("api.conf")};
    paths.hostnameFile = dir.file("hostname");
    paths.hostsPath = dir.file("hosts");
    paths.cloudCfg = dir.file("cloud.cfg");
    paths.backupDir = dir.file("hostname-change");
    dir.write("cert.pem", "old cert");
    dir.write("key.pem", "old key");
    dir.write("admin.conf", "server {\n  server_name old.example.com;\n}\n");
    dir.write("api.conf", "server {\n  server_name old.example.com;\n}\n");
    dir.write("hosts", "127.0.1.1 old\n");
    run.on("openssl", "req", [](const proc::Call& c) {
      std::ofstream(c.args.at(8)) << "new key";
      std::ofstream(c.args.at(10)) << "new cert";
      return ranOK();
    });
    run.on("nginx", "", "");
    run.on("hostnamectl", "", "");
  }
};

TEST_F(ServerCommands, SetHostnameAuditsAndWarnsAboutPinnedAgents) {
  Panel p;
  auto o = run([&] { cmd::serverSetHostname(p.paths, p.run.runner(), "new.example.com"); });
  ASSERT_EQ(o.key, "") << o.msg;
  EXPECT_EQ(o.item()["hostname"], "new.example.com");
  EXPECT_EQ(o.item()["previous_hostname"], "old.example.com");
  EXPECT_EQ(o.item()["system_hostname_synced"], true);
  EXPECT_EQ(o.item()["warnings"], text::json::array());
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{
                             row("server.setHostname", "new.example.com", "previously old.example.com")});

  db->Exec("INSERT INTO servers (id, name, enrolled_at) VALUES ('s1', 'web1', NOW()), ('s2', 'web2', NULL)");
  std::filesystem::remove(p.paths.certPath);
  std::filesystem::create_directories(p.dir.file("live"));
  p.dir.write("live/cert.pem", "acme cert");
  // Stands for a link into the ACME store: only its text is looked at.
  std::filesystem::create_symlink(p.dir.file("live/cert.pem"), p.paths.certPath);
  o = run([&] { cmd::serverSetHostname(p.paths, p.run.runner(), "third.example.com"); });
  ASSERT_EQ(o.key, "") << o.msg;
  ASSERT_EQ(o.item()["warnings"].size(), 1u);
  EXPECT_EQ(o.item()["warnings"][0],
            "1 enrolled agent(s) pinned the replaced certificate and key: they stop reporting until they are enrolled again");

  // Text output carries the warnings after the answer.
  cmd::settings().outputFormat = "text";
  testing::internal::CaptureStdout();
  cmd::serverSetHostname(p.paths, p.run.runner(), "fourth.example.com");
  std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("panels now served at \"fourth.example.com\" (previously \"third.example.com\") \xe2\x80\x94 warning: 1 enrolled", 0), 0u)
      << text;

  // A refusal writes nothing. (The name it is at is no refusal here: the
  // stand-in certificate names nothing, so the move is made again.)
  auto before = auditRows().size();
  EXPECT_EQ(run([&] { cmd::serverSetHostname(p.paths, p.run.runner(), "fourth"); }).key, "invalid_hostname");
  EXPECT_EQ(auditRows().size(), before);
}

TEST_F(ServerCommands, RebootThroughTheServiceManager) {
  FakeRunner run1;
  run1.on("systemd-run", "", "Running timer as unit: tavrion-reboot.timer\n");
  auto o = run([&] { cmd::serverReboot(run1.runner()); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(o.item(), (text::json{{"rebooting_in_seconds", 5}}));
  EXPECT_EQ(run1.calls(), std::vector<std::string>{"systemd-run --unit=tavrion-reboot --on-active=5s systemctl reboot"});

  FakeRunner failing;
  failing.on("systemd-run", "", "  Failed to start transient timer unit: Unit tavrion-reboot.timer already exists.\n", 1);
  o = run([&] { cmd::serverReboot(failing.runner()); });
  EXPECT_EQ(o.key, "reboot_failed");
  EXPECT_EQ(o.msg, "Failed to start transient timer unit: Unit tavrion-reboot.timer already exists.");
  // Never a direct reboot when the service manager refuses.
  EXPECT_EQ(failing.calls().size(), 1u);

  FakeRunner missing;
  EXPECT_EQ(run([&] { cmd::serverReboot(missing.runner()); }).key, "reboot_failed");
  EXPECT_EQ(missing.calls(), std::vector<std::string>{"systemd-run --unit=tavrion-reboot --on-active=5s systemctl reboot"});
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{});
}

TEST_F(ServerCommands, AptUpdateThroughThePackageTool) {
  FakeRunner ok;
  ok.on("apt-get", "", "Hit:1 http://deb.example bookworm InRelease\n");
  auto o = run([&] { cmd::serverAptUpdate(ok.runner()); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(o.env["results"]["server"], text::json::array({text::json::object()}));
  EXPECT_EQ(ok.calls(), std::vector<std::string>{"apt-get update -q"});
  EXPECT_EQ(ok.fullCalls.at(0).timeout, std::chrono::seconds(180));

  FakeRunner slow;
  slow.on("apt-get", "", [](const proc::Call&) {
    proc::Ran r;
    r.started = true;
    r.error = "killed at the time limit";
    r.out = "Get:1 partial\n";
    return r;
  });
  o = run([&] { cmd::serverAptUpdate(slow.runner()); });
  EXPECT_EQ(o.key, "apt_update_failed");
  EXPECT_EQ(o.msg, "apt-get update: killed at the time limit: Get:1 partial");
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{});
}

// The whole program, as the broker runs it, beside a database server that
// takes the connection and then says nothing (the kernel completes the
// handshake for the listen queue; nobody reads): the answer comes at once,
// before the host would go down.
TEST_F(ServerCommands, RebootAndAptUpdateAnswerAtOnceBesideADatabaseThatNeverAnswers) {
  auto silent = testing_support::ListenOnLoopback(16);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{silent.fd};
  TempDir dir;
  const std::string ran = dir.file("ran");
  dir.write("bin/systemd-run", "#!/bin/sh\necho systemd-run \"$@\" >> '" + ran +
                                   "'\necho 'Running timer as unit: tavrion-reboot.timer'\n");
  dir.write("bin/apt-get", "#!/bin/sh\necho apt-get \"$@\" >> '" + ran + "'\necho 'Hit:1 http://deb.example bookworm'\n");
  for (const char* p : {"bin/systemd-run", "bin/apt-get"}) ::chmod(dir.file(p).c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "TAVRION_DB_HOST=127.0.0.1",
                                        "TAVRION_DB_PORT=" + std::to_string(silent.port())};
  struct Case {
    const char* action;
    text::json item;
  } cases[] = {{"reboot", {{"rebooting_in_seconds", 5}}}, {"aptUpdate", text::json::object()}};
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = testing_support::RunTavrion({"server", c.action, "--output=json"}, "", env);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exitCode, 0) << c.action << "\n" << r.out << r.err;
    EXPECT_EQ(testing_support::Envelope(r)["results"]["server"], text::json::array({c.item})) << r.out;
    EXPECT_LT(took, std::chrono::seconds(3) * testing_support::Slowdown) << c.action;
  }
  EXPECT_EQ(testing_support::ReadFile(ran),
            "systemd-run --unit=tavrion-reboot --on-active=5s systemctl reboot\napt-get update -q\n");
}

TEST_F(ServerCommands, InfoAndPackagesWriteNoRow) {
  TempDir dir;
  dir.write("proc/uptime", "10.9 1\n");
  dir.write("proc/loadavg", "1 2\n");
  sysinfo::Host h;
  h.procRoot = dir.file("proc");
  h.osRelease = dir.file("none");
  FakeRunner none;
  h.run = none.runner();
  panelhost::Paths panel;
  panel.vhostFiles = {dir.file("missing.conf")};
  panel.certPath = dir.file("missing.pem");
  auto o = run([&] { cmd::serverInfo(h, panel); });
  EXPECT_EQ(o.key, "sysinfo_failed");
  EXPECT_EQ(o.msg, "reading load average: unexpected /proc/loadavg content: \"1 2\\n\"");

  dir.write("proc/loadavg", "1 2 3\n");
  dir.write("proc/stat", "cpu 1 2 3 4 5\n");
  dir.write("proc/meminfo", "MemTotal: 1 kB\n");
  h.disk = [](const std::string&) { return sysinfo::DiskUsage{10, 5}; };
  o = run([&] { cmd::serverInfo(h, panel); });
  ASSERT_EQ(o.key, "") << o.msg;
  auto item = o.item();
  EXPECT_EQ(item["panel_hostname"], "");
  EXPECT_EQ(item["tls_mode"], "self-signed");
  EXPECT_EQ(item["platform"], "unknown");
  EXPECT_EQ(item["uptime_seconds"], 10);
  EXPECT_EQ(item["cpu_percent"], 0);
  EXPECT_EQ(item["product_version"], "0.2.0");
  EXPECT_EQ(item.size(), 22u);

  FakeRunner pk;
  pk.on("dpkg-query", "", "nginx|ii |1.22.1-9\n");
  pk.on("apt-cache", "", "nginx:\n  Installed: 1.22.1-9\n  Candidate: 1.22.1-9+deb12u1\n");
  cmd::settings().outputFormat = "text";
  testing::internal::CaptureStdout();
  cmd::serverPackages(pk.runner());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nginx\t1.22.1-9 -> 1.22.1-9+deb12u1\n");
  EXPECT_TRUE(auditRows().empty());
}

TEST_F(ServerCommands, TLSInfo) {
  TempDir dir;
  dir.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto o = run([&] { cmd::serverTLSInfo(dir.file("key.pem")); });
  EXPECT_EQ(o.key, "certificate_unreadable");
}

TEST_F(ServerCommands, LogRefusals) {
  TempDir dir;
  dir.write("logs/app.log", "line\n");
  logs::Sources where;
  where.Dir = dir.file("logs");
  struct Case {
    std::function<void()> f;
    const char* key;
    std::string msg;
  } cases[] = {
      {[&] { cmd::logTail(where, "", 10); }, "source_required", "--source is required (see `log list`)"},
      {[&] { cmd::logTail(where, "../logs/app", 10); }, "log_not_found", "no log source named \"../logs/app\""},
      {[&] { cmd::logTail(where, "a\x1b[2J", 10); }, "log_not_found", "no log source named \"a\\x1b[2J\""},
      {[&] { cmd::logTail(where, "app", 0); }, "invalid_lines", "--lines must be between 1 and 2000"},
      {[&] { cmd::logTail(where, "app", 2001); }, "invalid_lines", "--lines must be between 1 and 2000"},
      {[&] { cmd::logSearch(where, "app", "", 10); }, "query_required", "--query is required (up to 200 characters)"},
      {[&] { cmd::logSearch(where, "app", std::string(201, 'q'), 10); }, "query_required",
       "--query is required (up to 200 characters)"},
      {[&] { cmd::logSearch(where, "app", "x", 0); }, "invalid_limit", "--limit must be between 1 and 1000"},
      {[&] { cmd::logSearch(where, "app", "x", 1001); }, "invalid_limit", "--limit must be between 1 and 1000"},
  };
  for (auto& c : cases) {
    auto o = run(c.f);
    EXPECT_EQ(o.key, c.key);
    EXPECT_EQ(o.msg, c.msg);
  }
  auto o = run([&] { cmd::logSearch(where, "app", "absent", 10); });
  EXPECT_TRUE(o.item()["matches"].is_null());
  o = run([&] { cmd::logTail(where, "app", 10); });
  EXPECT_EQ(o.item()["lines"], text::json::array({"line"}));
  o = run([&] { cmd::logList(where); });
  EXPECT_EQ(o.env["results"]["log"][0]["kind"], "file");
  EXPECT_TRUE(auditRows().empty());
}

}  // namespace
