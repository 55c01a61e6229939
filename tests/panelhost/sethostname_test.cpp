#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>

#include "core/apperror/app_error.hpp"
#include "fake_runner.hpp"
#include "fixture.hpp"

namespace {

using namespace panelhost_test;
using testing_support::FakeRunner;
using testing_support::TempDir;

struct Panel {
  TempDir dir;
  panelhost::Paths paths;
  FakeRunner run;
  std::string freshCert, freshKey;  // what the fake openssl "issues"

  Panel() {
    std::filesystem::create_directories(dir.file("tls"));
    std::filesystem::create_directories(dir.file("backups"));
    paths.certPath = dir.file("tls/cert.pem");
    paths.keyPath = dir.file("tls/key.pem");
    paths.vhostFiles = {dir.file("admin.conf"), dir.file("api.conf")};
    paths.hostnameFile = dir.file("hostname");
    paths.hostsPath = dir.file("hosts");
    paths.cloudCfg = dir.file("cloud.cfg");
    paths.cloudFlagDir = dir.file("cloud.cfg.d");
    paths.tempDir = dir.file("backups");
    // One key pair for every case: RSA generation is the slow part.
    static TempDir* cached = [] {
      auto* d = new TempDir;
      makeCert(d->file("cert.pem"), d->file("key.pem"), "old.example.com");
      return d;
    }();
    dir.write("tls/cert.pem", hostfile::Read(cached->file("cert.pem")));
    dir.write("tls/key.pem", hostfile::Read(cached->file("key.pem")));
    ::chmod(paths.keyPath.c_str(), 0600);
    dir.write("admin.conf", adminSite("old.example.com", paths.certPath, paths.keyPath));
    dir.write("api.conf", apiSite("old.example.com", paths.certPath, paths.keyPath));
    dir.write("hosts", "127.0.0.1 localhost\n127.0.1.1 old old\n::1 localhost\n");
    dir.write("hostname", "old\n");
    freshCert = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n";
    freshKey = "-----BEGIN PRIVATE KEY-----\nnew\n-----END PRIVATE KEY-----\n";
    run.on("openssl", "req", [this](const proc::Call& c) {
      std::ofstream(c.args.at(8)) << freshKey;
      std::ofstream(c.args.at(10)) << freshCert;
      proc::Ran r;
      r.started = true;
      r.exitCode = 0;
      return r;
    });
    run.on("nginx", "-t", "syntax is ok\n");
    run.on("nginx", "-s", "");
    run.on("hostnamectl", "", "");
  }

  std::string read(const std::string& p) { return hostfile::Read(p); }
  bool backupsLeft() { return !std::filesystem::is_empty(dir.file("backups")); }

  AppError refusal(const std::string& name) {
    try {
      panelhost::SetHostname(paths, run.runner(), name);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << name << " was accepted";
    return AppError("", "", "");
  }
};

TEST(SetHostname, RefusesBadNamesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"", "hostname_required"},
      {"   ", "hostname_required"},
      {"single", "invalid_hostname"},
      {"-bad.example.com", "invalid_hostname"},
      {"under_score.example.com", "invalid_hostname"},
      {"trailing.example.com.", "invalid_hostname"},
      {"new.example.com;evil", "invalid_hostname"},
      {"new.example.com\nserver_name x", "invalid_hostname"},
      {"old.example.com", "hostname_unchanged"},
  };
  for (const auto& c : cases) {
    Panel p;
    std::string before = p.read(p.paths.vhostFiles[0]);
    AppError e = p.refusal(c.name);
    EXPECT_EQ(e.Key, c.key) << c.name;
    EXPECT_EQ(p.run.calls().size(), 0u) << c.name;
    EXPECT_EQ(p.read(p.paths.vhostFiles[0]), before);
  }
  Panel p;
  EXPECT_EQ(p.refusal("old.example.com").Msg, "the panels are already served at \"old.example.com\"");
}

TEST(SetHostname, MovesSitesCertificateAndHostName) {
  Panel p;
  p.dir.write("cloud.cfg", "x\n");
  p.dir.write("admin.conf", adminSite("old.example.com www.old.example.com", p.paths.certPath, p.paths.keyPath));
  ::chmod(p.paths.vhostFiles[0].c_str(), 0640);
  // hostnamectl cannot reach the service manager: the fallback sets the name.
  p.run.on("hostnamectl", "", "Failed to connect to bus\n", 1);
  p.run.on("hostname", "", "");
  auto m = panelhost::SetHostname(p.paths, p.run.runner(), "  new.example.com ");
  EXPECT_EQ(m.hostname, "new.example.com");
  EXPECT_EQ(m.previous, "old.example.com www.old.example.com");
  EXPECT_TRUE(m.systemHostnameSynced);
  EXPECT_FALSE(m.replacedACME);
  EXPECT_EQ(p.read(p.paths.vhostFiles[0]), adminSite("new.example.com", p.paths.certPath, p.paths.keyPath));
  EXPECT_EQ(p.read(p.paths.vhostFiles[1]), apiSite("new.example.com", p.paths.certPath, p.paths.keyPath));
  EXPECT_EQ(modeOf(p.paths.vhostFiles[0]), 0640u);
  EXPECT_EQ(p.read(p.paths.certPath), p.freshCert);
  EXPECT_EQ(p.read(p.paths.keyPath), p.freshKey);
  EXPECT_EQ(modeOf(p.paths.keyPath), 0600u);
  EXPECT_FALSE(std::filesystem::exists(p.paths.certPath + ".tmp"));
  EXPECT_EQ(p.read(p.paths.hostnameFile), "new.example.com\n");
  EXPECT_EQ(p.read(p.paths.hostsPath), "127.0.0.1 localhost\n127.0.1.1 new.example.com new\n::1 localhost\n");
  EXPECT_EQ(p.read(p.dir.file("cloud.cfg.d/99-tavrion-preserve-hostname.cfg")), "preserve_hostname: true\n");
  EXPECT_FALSE(p.backupsLeft());
  std::vector<std::string> want = {
      "openssl req -x509 -nodes -days 3650 -newkey rsa:2048 -keyout " + p.paths.keyPath + ".tmp -out " +
          p.paths.certPath + ".tmp -subj /CN=new.example.com -addext subjectAltName=DNS:new.example.com",
      "nginx -t", "nginx -s reload", "hostnamectl set-hostname new.example.com", "hostname new.example.com"};
  EXPECT_EQ(p.run.calls(), want);
}

TEST(SetHostname, HostsFileWithoutTheLineGetsOneAndNoSiblingIsEaten) {
  Panel p;
  // A bare address line: the next line is not part of it.
  p.dir.write("hosts", "127.0.0.1 localhost\n127.0.1.1\n10.0.0.1 db\n");
  panelhost::syncSystemHostname(p.paths, p.run.runner(), "a.example.org");
  EXPECT_EQ(p.read(p.paths.hostsPath), "127.0.0.1 localhost\n127.0.1.1\n10.0.0.1 db\n\n127.0.1.1 a.example.org a\n");
  // hostnamectl worked: /etc/hostname is its business.
  EXPECT_EQ(p.read(p.paths.hostnameFile), "old\n");
  EXPECT_FALSE(std::filesystem::exists(p.paths.cloudFlagDir));
}

TEST(SetHostname, UnsyncedHostNameIsOnlyAWarning) {
  Panel p;
  p.run.on("hostnamectl", "", "no bus\n", 1);
  p.run.on("hostname", "", "denied\n", 1);
  auto m = panelhost::SetHostname(p.paths, p.run.runner(), "new.example.com");
  EXPECT_FALSE(m.systemHostnameSynced);
  EXPECT_EQ(p.read(p.paths.vhostFiles[1]), apiSite("new.example.com", p.paths.certPath, p.paths.keyPath));
  EXPECT_EQ(p.read(p.paths.hostsPath), "127.0.0.1 localhost\n127.0.1.1 old old\n::1 localhost\n");
}

TEST(SetHostname, RefusalsBeforeTheBackupChangeNothing) {
  {
    Panel p;
    p.dir.write("admin.conf", "server { listen 80; }\n");
    AppError e = p.refusal("new.example.com");
    EXPECT_EQ(e.Key, "hostname_detect_failed");
    EXPECT_EQ(e.Msg, "no server_name directive found in " + p.paths.vhostFiles[0]);
  }
  {
    Panel p;
    std::filesystem::remove(p.paths.keyPath);
    std::string cert = p.read(p.paths.certPath);
    AppError e = p.refusal("new.example.com");
    EXPECT_EQ(e.Key, "backup_failed");
    EXPECT_EQ(e.Msg, "open " + p.paths.keyPath + ": no such file or directory");
    EXPECT_EQ(p.read(p.paths.certPath), cert);
    EXPECT_EQ(p.run.calls().size(), 0u);
    EXPECT_FALSE(p.backupsLeft());
  }
}

TEST(SetHostname, EveryLaterFailureRollsBack) {
  struct Case {
    const char* what;
    std::function<void(Panel&)> breakIt;
    const char* key;
    std::string msgStart;
  } cases[] = {
      {"api site without server_name", [](Panel& p) { p.dir.write("api.conf", "server { listen 81; }\n"); },
       "vhost_update_failed", "updating "},
      {"openssl fails",
       [](Panel& p) { p.run.on("openssl", "req", "....+..+++++*\n..+++++*\n-----\nunable to write key\n", 1); },
       "tls_failed", "openssl: exit status 1: unable to write key \xe2\x80\x94"},
      {"nginx -t refuses", [](Panel& p) { p.run.on("nginx", "-t", "  nginx: [emerg] bad directive\n", 1); },
       "nginx_config_invalid", "nginx: [emerg] bad directive"},
      {"reload fails",
       [](Panel& p) {
         p.run.on("nginx", "-s", [](const proc::Call&) {
           proc::Ran r;
           r.started = true;
           r.exitCode = 1;
           r.error = "exit status 1";
           return r;
         });
       },
       "nginx_reload_failed", "exit status 1"},
  };
  for (auto& c : cases) {
    Panel p;
    c.breakIt(p);
    std::string admin = p.read(p.paths.vhostFiles[0]), api = p.read(p.paths.vhostFiles[1]);
    std::string cert = p.read(p.paths.certPath), key = p.read(p.paths.keyPath);
    AppError e = p.refusal("new.example.com");
    EXPECT_EQ(e.Key, c.key) << c.what;
    EXPECT_EQ(e.Msg.rfind(c.msgStart, 0), 0u) << c.what << ": " << e.Msg;
    EXPECT_NE(e.Msg.find(" \xe2\x80\x94 rolled back, panels still reachable at \"old.example.com\""), std::string::npos)
        << e.Msg;
    EXPECT_EQ(p.read(p.paths.vhostFiles[0]), admin) << c.what;
    EXPECT_EQ(p.read(p.paths.vhostFiles[1]), api) << c.what;
    EXPECT_EQ(p.read(p.paths.certPath), cert) << c.what;
    EXPECT_EQ(p.read(p.paths.keyPath), key) << c.what;
    EXPECT_EQ(modeOf(p.paths.keyPath), 0600u);
    EXPECT_EQ(p.run.calls().back(), "nginx -s reload") << c.what;
    EXPECT_FALSE(p.backupsLeft()) << c.what;
    for (const auto& call : p.run.calls()) EXPECT_EQ(call.find("hostname"), std::string::npos) << c.what;
  }
}

TEST(SetHostname, AcmeLinkIsReportedAndComesBackOnRollback) {
  Panel p;
  // An ACME client's store is outside the test's reach; the check reads
  // only the link's text, so a relative link standing in for it is enough
  // for the rollback, and isACMECert is checked on the text alone.
  std::filesystem::create_directories(p.dir.file("store"));
  std::filesystem::rename(p.paths.certPath, p.dir.file("store/fullchain.pem"));
  ::symlink("../store/fullchain.pem", p.paths.certPath.c_str());
  EXPECT_FALSE(panelhost::isACMECert(p.paths));
  p.run.on("nginx", "-t", "emerg\n", 1);
  EXPECT_EQ(p.refusal("new.example.com").Key, "nginx_config_invalid");
  EXPECT_TRUE(isLink(p.paths.certPath));
  EXPECT_EQ(linkTarget(p.paths.certPath), "../store/fullchain.pem");

  panelhost::Paths other = p.paths;
  other.certPath = p.dir.file("acme.pem");
  ::symlink("/etc/letsencrypt/live/panel/fullchain.pem", other.certPath.c_str());
  EXPECT_TRUE(panelhost::isACMECert(other));
  other.certPath = p.dir.file("missing.pem");
  EXPECT_FALSE(panelhost::isACMECert(other));
}

}  // namespace

namespace {

TEST(SetHostname, ASecondMoveWaitsForTheFirst) {
  Panel p;
  p.paths.lockPath = p.dir.file("hostname.lock");
  int fd = ::open(p.paths.lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  AppError e = p.refusal("new.example.com");
  EXPECT_EQ(e.Key, "busy");
  EXPECT_TRUE(p.run.calls().empty());
  ::close(fd);
  EXPECT_NO_THROW(panelhost::SetHostname(p.paths, p.run.runner(), "new.example.com"));
}

// A lock that cannot be taken is never skipped: the move does not run.
TEST(SetHostname, ALockThatCannotBeTakenStopsTheMove) {
  Panel p;
  p.paths.lockPath = p.dir.file("missing/hostname.lock");
  AppError e = p.refusal("new.example.com");
  EXPECT_EQ(e.Key, "lock_failed");
  EXPECT_NE(e.Msg.find("missing/hostname.lock"), std::string::npos) << e.Msg;
  EXPECT_TRUE(p.run.calls().empty());
}

}  // namespace

namespace {

TEST(SetHostname, LinkedSiteGetsLinkAndContentBack) {
  Panel p;
  std::filesystem::create_directories(p.dir.file("real"));
  std::filesystem::rename(p.paths.vhostFiles[1], p.dir.file("real/api.conf"));
  ::chmod(p.dir.file("real/api.conf").c_str(), 0604);
  std::filesystem::create_symlink(p.dir.file("real/api.conf"), p.paths.vhostFiles[1]);
  std::string api = p.read(p.dir.file("real/api.conf"));
  p.run.on("nginx", "-t", "emerg\n", 1);
  EXPECT_EQ(p.refusal("new.example.com").Key, "nginx_config_invalid");
  EXPECT_TRUE(isLink(p.paths.vhostFiles[1]));
  EXPECT_EQ(linkTarget(p.paths.vhostFiles[1]), p.dir.file("real/api.conf"));
  EXPECT_EQ(p.read(p.dir.file("real/api.conf")), api);
  EXPECT_EQ(modeOf(p.dir.file("real/api.conf")), 0604u);

  // A successful move rewrites the file behind the link and keeps the link.
  p.run.on("nginx", "-t", "ok\n");
  panelhost::SetHostname(p.paths, p.run.runner(), "new.example.com");
  EXPECT_TRUE(isLink(p.paths.vhostFiles[1]));
  EXPECT_NE(p.read(p.dir.file("real/api.conf")).find("server_name new.example.com;"), std::string::npos);
}

}  // namespace

namespace {

// The real openssl, the rest faked.
proc::Runner realOpenSSL(FakeRunner& fake) {
  return [run = fake.runner()](const proc::Call& c) {
    if (c.program == "openssl") return proc::RunHost(c);
    return run(c);
  };
}

// A name longer than a certificate's common name holds (a 63-character
// label and a domain) is set, with a certificate that names it.
TEST(SetHostname, ANameLongerThanACommonNameGetsItsCertificate) {
  const std::string label(63, 'a');
  const std::string name = label + ".example.com";
  struct Case {
    std::string name, subject;
  } cases[] = {
      {"new.example.com", "subject=CN = new.example.com"},
      {std::string(52, 'b') + ".example.com", "subject=CN = " + std::string(52, 'b') + ".example.com"},
      {name, "subject=DC = com, DC = example, DC = " + label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p;
    auto m = panelhost::SetHostname(p.paths, realOpenSSL(p.run), c.name);
    EXPECT_EQ(m.hostname, c.name);
    EXPECT_EQ(p.read(p.paths.vhostFiles[0]), adminSite(c.name, p.paths.certPath, p.paths.keyPath));
    EXPECT_EQ(modeOf(p.paths.keyPath), 0600u);
    auto shown = run({"openssl", "x509", "-in", p.paths.certPath, "-noout", "-subject", "-ext", "subjectAltName"});
    ASSERT_TRUE(shown.ok()) << shown.out;
    EXPECT_EQ(shown.out, c.subject + "\nX509v3 Subject Alternative Name: \n    DNS:" + c.name + "\n");
    // The certificate is for its key.
    auto a = run({"openssl", "x509", "-in", p.paths.certPath, "-noout", "-pubkey"});
    auto b = run({"openssl", "pkey", "-in", p.paths.keyPath, "-pubout"});
    EXPECT_EQ(a.out, b.out);
  }
}

// When openssl fails, the message is why, not the progress it printed
// while it made the key.
TEST(SetHostname, OpenSSLFailureSaysWhy) {
  Panel p;
  // No file can be written where a folder stands, root or not.
  std::filesystem::create_directories(p.paths.certPath + ".tmp");
  AppError e("", "", "");
  try {
    panelhost::SetHostname(p.paths, realOpenSSL(p.run), "new.example.com");
    ADD_FAILURE() << "openssl wrote over a folder";
  } catch (const AppError& err) {
    e = err;
  }
  EXPECT_EQ(e.Key, "tls_failed");
  EXPECT_EQ(e.Msg.rfind("openssl: exit status 1: Can't open \"" + p.paths.certPath + ".tmp\" for writing, Is a directory", 0),
            0u)
      << e.Msg;
  EXPECT_EQ(e.Msg.find(".+"), std::string::npos) << e.Msg;
  EXPECT_EQ(e.Msg.find("+++"), std::string::npos) << e.Msg;
  EXPECT_EQ(e.Msg.find("-----"), std::string::npos) << e.Msg;
}

}  // namespace
