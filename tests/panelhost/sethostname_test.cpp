#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <optional>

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
    paths.certPath = dir.file("tls/cert.pem");
    paths.keyPath = dir.file("tls/key.pem");
    paths.vhostFiles = {dir.file("admin.conf"), dir.file("api.conf")};
    paths.hostnameFile = dir.file("hostname");
    paths.hostsPath = dir.file("hosts");
    paths.cloudCfg = dir.file("cloud.cfg");
    paths.cloudFlagDir = dir.file("cloud.cfg.d");
    paths.backupDir = dir.file("tls/hostname-change");
    paths.systemHostname = dir.file("kernel-hostname");
    // One key pair for every case: RSA generation is the slow part. Its
    // folder goes when the program ends.
    static TempDir cachedDir;
    static TempDir* cached = [] {
      makeCert(cachedDir.file("cert.pem"), cachedDir.file("key.pem"), "old.example.com");
      return &cachedDir;
    }();
    dir.write("tls/cert.pem", hostfile::Read(cached->file("cert.pem")));
    dir.write("tls/key.pem", hostfile::Read(cached->file("key.pem")));
    ::chmod(paths.keyPath.c_str(), 0600);
    dir.write("admin.conf", adminSite("old.example.com", paths.certPath, paths.keyPath));
    dir.write("api.conf", apiSite("old.example.com", paths.certPath, paths.keyPath));
    dir.write("hosts", "127.0.0.1 localhost\n127.0.1.1 old old\n::1 localhost\n");
    dir.write("hostname", "old\n");
    dir.write("kernel-hostname", "old.example.com\n");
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
  bool backupsLeft() { return std::filesystem::exists(paths.backupDir); }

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
  std::optional<panelhost::Moved> moved;
  {
    // Under a root shell's umask 077, what cloud-init reads is still its
    // to read.
    testing_support::Umask mask(077);
    moved = panelhost::SetHostname(p.paths, p.run.runner(), "  new.example.com ");
  }
  auto& m = *moved;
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
  EXPECT_EQ(modeOf(p.dir.file("cloud.cfg.d")), 0755u);
  EXPECT_EQ(modeOf(p.dir.file("cloud.cfg.d/99-tavrion-preserve-hostname.cfg")), 0644u);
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

namespace {

namespace fs = std::filesystem;

// The panel's folder as a kill at this moment would leave it, and that
// folder put back in place of the panel's: the run that was killed, as the
// next run finds it.
struct Snapshot {
  TempDir copy;
  bool taken = false;
  void take(const Panel& p) {
    fs::copy(p.dir.path(), copy.file("host"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    taken = true;
  }
  void putInPlaceOf(Panel& p) const {
    for (const auto& e : fs::directory_iterator(p.dir.path())) fs::remove_all(e.path());
    fs::copy(copy.file("host"), p.dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

proc::Ran ranOK(std::string out = "") {
  proc::Ran r;
  r.started = true;
  r.exitCode = 0;
  r.out = std::move(out);
  return r;
}

// A move killed during one of its host programs: the next move puts the
// files back (nginx had not taken them) or finishes it (it had), before
// anything else, and leaves no backup, no half-issued key.
TEST(SetHostname, AMoveCutOffIsPutBackOrFinishedByTheNext) {
  struct Case {
    const char* killedIn;  // the host program the kill comes during
    const char* firstArg;
    bool finished;  // past the point of no return
  } cases[] = {
      {"openssl", "req", false},   // the sites rewritten
      {"nginx", "-t", false},      // and the certificate replaced
      {"hostnamectl", "", true},   // nginx reloaded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killedIn);
    Panel p;
    const std::string admin = p.read(p.paths.vhostFiles[0]), api = p.read(p.paths.vhostFiles[1]);
    const std::string cert = p.read(p.paths.certPath), key = p.read(p.paths.keyPath);
    Snapshot cut;
    FakeRunner::Answer was = [&p](const proc::Call& call) {
      if (call.program == "openssl") {
        std::ofstream(call.args.at(8)) << p.freshKey;
        std::ofstream(call.args.at(10)) << p.freshCert;
      }
      return ranOK();
    };
    p.run.on(c.killedIn, c.firstArg, [&](const proc::Call& call) {
      // The issued key is on disk when openssl is killed after writing it.
      proc::Ran r = was(call);
      if (!cut.taken) cut.take(p);
      return r;
    });
    panelhost::SetHostname(p.paths, p.run.runner(), "new.example.com");
    ASSERT_TRUE(cut.taken);
    cut.putInPlaceOf(p);
    ASSERT_TRUE(p.backupsLeft()) << "the killed move left no backup to find";
    EXPECT_EQ(modeOf(p.paths.backupDir), 0700u);

    // The next run moves back to the old name: a move put back is at the
    // old name already, one finished is moved back by the run itself.
    Panel& next = p;
    next.run = FakeRunner();
    next.run.on("openssl", "req", was);
    next.run.on("nginx", "", "");
    next.run.on("hostnamectl", "", "");
    if (!c.finished) {
      AppError e = next.refusal("old.example.com");
      EXPECT_EQ(e.Key, "hostname_unchanged") << e.Msg;
      EXPECT_EQ(next.read(p.paths.vhostFiles[0]), admin);
      EXPECT_EQ(next.read(p.paths.vhostFiles[1]), api);
      EXPECT_EQ(next.read(p.paths.certPath), cert);
      EXPECT_EQ(next.read(p.paths.keyPath), key);
      EXPECT_EQ(modeOf(p.paths.keyPath), 0600u);
      EXPECT_EQ(next.run.calls(), std::vector<std::string>{"nginx -s reload"});
    } else {
      auto m = panelhost::SetHostname(next.paths, next.run.runner(), "new.example.com");
      EXPECT_EQ(m.previous, "old.example.com");
      EXPECT_EQ(m.repaired, std::vector<std::string>{"a change to \"new.example.com\" that was cut off was finished"});
      EXPECT_EQ(next.read(p.paths.vhostFiles[1]), apiSite("new.example.com", p.paths.certPath, p.paths.keyPath));
      EXPECT_EQ(next.read(p.paths.certPath), p.freshCert);
      // Only what follows the reload was left to do.
      EXPECT_EQ(next.run.calls(), std::vector<std::string>{"hostnamectl set-hostname new.example.com"});
      EXPECT_EQ(next.read(p.paths.hostsPath), "127.0.0.1 localhost\n127.0.1.1 new.example.com new\n::1 localhost\n");
    }
    EXPECT_FALSE(p.backupsLeft());
    EXPECT_FALSE(fs::exists(p.paths.keyPath + ".tmp"));
    EXPECT_FALSE(fs::exists(p.paths.certPath + ".tmp"));
  }
}

// A backup that was being taken when the run was killed (no mark that it
// is whole): nothing was changed yet, so it is only removed; and a backup
// an earlier release left in the temporary folder, a copy of the key in
// it, goes too.
TEST(SetHostname, AHalfTakenBackupAndAnOldTemporaryOneAreOnlyRemoved) {
  Panel p;
  fs::create_directories(p.paths.backupDir);
  p.dir.write("tls/hostname-change/0", "half");
  TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  std::string savedTmp = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  tmp.write("tavrion-hostname-Ab12Cd/1", "old key copy");
  tmp.write("tavrion-hostname-other/1", "not ours by name");
  const std::string admin = p.read(p.paths.vhostFiles[0]);
  EXPECT_EQ(p.refusal("old.example.com").Key, "hostname_unchanged");
  if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_FALSE(p.backupsLeft());
  EXPECT_FALSE(fs::exists(tmp.file("tavrion-hostname-Ab12Cd")));
  EXPECT_TRUE(fs::exists(tmp.file("tavrion-hostname-other")));
  EXPECT_EQ(p.read(p.paths.vhostFiles[0]), admin);
  EXPECT_TRUE(p.run.calls().empty());
}

// "Unchanged" only when the sites, the certificate (for the name, with its
// own key) and the Linux host name all say the name: a host where only the
// sites moved (what a run of an earlier release left when it was killed)
// is moved, and one where only the host name lags gets just that.
TEST(SetHostname, UnchangedOnlyWhenSitesCertificateAndHostNameAgree) {
  static TempDir freshDir;
  static TempDir* fresh = [] {
    makeCert(freshDir.file("cert.pem"), freshDir.file("key.pem"), "new.example.com");
    return &freshDir;
  }();
  struct Case {
    const char* what;
    bool newCert, newKey, hostNamed;
    std::vector<std::string> calls;  // empty: a whole move
    const char* key;                 // the refusal, if any
  } cases[] = {
      {"the sites alone moved", false, false, true, {}, nullptr},
      {"a certificate for the name with the old key", true, false, true, {}, nullptr},
      {"all but the host name", true, true, false,
       {"nginx -s reload", "hostnamectl set-hostname new.example.com"}, nullptr},
      {"everything", true, true, true, {}, "hostname_unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Panel p;
    p.dir.write("admin.conf", adminSite("new.example.com", p.paths.certPath, p.paths.keyPath));
    p.dir.write("api.conf", apiSite("new.example.com", p.paths.certPath, p.paths.keyPath));
    if (c.newCert) p.dir.write("tls/cert.pem", hostfile::Read(fresh->file("cert.pem")));
    if (c.newKey) p.dir.write("tls/key.pem", hostfile::Read(fresh->file("key.pem")));
    if (c.hostNamed) p.dir.write("kernel-hostname", "new.example.com\n");
    if (c.key) {
      EXPECT_EQ(p.refusal("new.example.com").Key, c.key);
      EXPECT_TRUE(p.run.calls().empty());
      continue;
    }
    auto m = panelhost::SetHostname(p.paths, p.run.runner(), "new.example.com");
    EXPECT_EQ(m.previous, "new.example.com");
    if (c.calls.empty()) {
      EXPECT_EQ(p.read(p.paths.certPath), p.freshCert);
      EXPECT_EQ(p.run.calls().at(0).rfind("openssl req", 0), 0u) << p.run.calls().at(0);
    } else {
      EXPECT_EQ(p.run.calls(), c.calls);
    }
  }
}

// A signal of a shutdown or a dropped terminal during the move puts the
// files back and ends it with its failure.
TEST(SetHostname, ASignalDuringTheMovePutsItBack) {
  Panel p;
  const std::string admin = p.read(p.paths.vhostFiles[0]), cert = p.read(p.paths.certPath);
  p.run.on("nginx", "-t", [](const proc::Call&) {
    // Held while the step runs, taken at its end (to this thread: no other
    // thread of the test program may take it meanwhile).
    ::pthread_kill(::pthread_self(), SIGTERM);
    return ranOK();
  });
  AppError e = p.refusal("new.example.com");
  EXPECT_EQ(e.Key, "interrupted");
  EXPECT_EQ(e.Msg, "interrupted by SIGTERM \xe2\x80\x94 rolled back, panels still reachable at \"old.example.com\"");
  EXPECT_EQ(p.read(p.paths.vhostFiles[0]), admin);
  EXPECT_EQ(p.read(p.paths.certPath), cert);
  EXPECT_FALSE(p.backupsLeft());
  EXPECT_EQ(p.run.calls().back(), "nginx -s reload");
}

}  // namespace
