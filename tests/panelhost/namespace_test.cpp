// The whole move against the real nginx, openssl and hostname, inside a
// private mount and UTS namespace: /etc is an overlay whose changes vanish
// with the namespace, /etc/nginx is a private tmpfs, nginx's log and state
// directories too. hostnamectl would reach the host's service manager, so it
// is never run; neither is a reload, which would signal the host's nginx.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/apperror/app_error.hpp"
#include "core/proc/proc.hpp"
#include "fixture.hpp"

extern char** environ;

namespace {

using namespace panelhost_test;
using testing_support::TempDir;

const char* innerFlag = "TAVRION_TEST_HOSTNS";

std::string nsID(const char* kind) {
  struct stat st {};
  std::string p = std::string("/proc/self/ns/") + kind;
  if (::stat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino);
}

std::string currentHostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(HostNamespace, SetHostnameEndToEnd) {
  if (std::getenv(innerFlag)) GTEST_SKIP() << "the inner run";
  if (::geteuid() != 0 || proc::LookPath("nginx").empty() || proc::LookPath("unshare").empty())
    GTEST_SKIP() << "needs root, nginx and unshare";
  std::string hostsBefore = hostfile::Read("/etc/hosts");
  std::string nameBefore = currentHostname();

  proc::Spec s;
  s.argv = {proc::LookPath("unshare"), "--mount", "--uts", "--fork", "--", "/proc/self/exe",
            "--gtest_filter=HostNamespaceInner.SetHostname"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(innerFlag) + "=" + nsID("mnt") + ":" + nsID("uts"));
  s.env = env;
  s.timeout = std::chrono::seconds(120);
  s.argv[5] = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = proc::Run(s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;

  // Nothing of it reached the host.
  EXPECT_EQ(hostfile::Read("/etc/hosts"), hostsBefore);
  EXPECT_EQ(currentHostname(), nameBefore);
  EXPECT_FALSE(std::filesystem::exists("/etc/letsencrypt/live/panel.example.com/.tavrion-test"));
  EXPECT_FALSE(std::filesystem::exists("/etc/nginx/sites-available/tavrion-admin.conf"));
  EXPECT_FALSE(std::filesystem::exists("/etc/nginx/extra.conf"));
}

void mountOrDie(std::vector<std::string> args) {
  auto r = run([&] {
    std::vector<std::string> argv = {"mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }());
  if (!r.ok()) {
    // Better to stop than to touch the host's files.
    std::fprintf(stderr, "mount failed: %s %s\n", r.error.c_str(), r.out.c_str());
    std::_Exit(3);
  }
}

TEST(HostNamespaceInner, SetHostname) {
  const char* parent = std::getenv(innerFlag);
  if (!parent) GTEST_SKIP() << "runs only in the private namespaces that HostNamespace.SetHostnameEndToEnd makes";
  std::string ids = parent;
  auto colon = ids.find(':');
  if (colon == std::string::npos || ids.substr(0, colon) == nsID("mnt") || ids.substr(colon + 1) == nsID("uts")) {
    std::fprintf(stderr, "not in private namespaces\n");
    std::_Exit(4);
  }
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("upper"));
  std::filesystem::create_directories(tmp.file("work"));
  mountOrDie({"--make-rprivate", "/"});
  mountOrDie({"-t", "overlay", "overlay", "-o",
              "lowerdir=/etc,upperdir=" + tmp.file("upper") + ",workdir=" + tmp.file("work"), "/etc"});
  mountOrDie({"-t", "tmpfs", "tmpfs", "/etc/nginx"});
  std::filesystem::create_directories("/var/log/nginx");
  std::filesystem::create_directories("/var/lib/nginx");
  mountOrDie({"-t", "tmpfs", "tmpfs", "/var/log/nginx"});
  mountOrDie({"-t", "tmpfs", "tmpfs", "/var/lib/nginx"});
  ASSERT_EQ(::sethostname("old-host", 8), 0);
  std::string nameBefore = currentHostname();

  // The ACME store holds the certificate; the install root links to it.
  std::string live = "/etc/letsencrypt/live/panel.example.com";
  std::filesystem::create_directories(live);
  hostfile::Replace(live + "/.tavrion-test", "");
  makeCert(live + "/fullchain.pem", live + "/privkey.pem", "old.example.com");
  std::filesystem::create_directories(tmp.file("root/tls"));
  panelhost::Paths p;
  p.certPath = tmp.file("root/tls/cert.pem");
  p.keyPath = tmp.file("root/tls/key.pem");
  p.backupDir = tmp.file("root/tls/hostname-change");
  ASSERT_EQ(::symlink((live + "/fullchain.pem").c_str(), p.certPath.c_str()), 0);
  std::filesystem::copy_file(live + "/privkey.pem", p.keyPath);
  ::chmod(p.keyPath.c_str(), 0640);
  p.vhostFiles = panelhost::DefaultPaths().vhostFiles;

  std::filesystem::create_directories("/etc/nginx/sites-available");
  std::filesystem::create_directories("/etc/nginx/sites-enabled");
  hostfile::Replace("/etc/nginx/nginx.conf",
                    "worker_processes 1;\nerror_log /var/log/nginx/error.log;\nevents {}\n"
                    "http {\n  include /etc/nginx/sites-enabled/*;\n  include /etc/nginx/extra.conf;\n}\n");
  hostfile::Replace("/etc/nginx/extra.conf", "bogus_directive on;\n");
  hostfile::ReplaceWithMode(p.vhostFiles[0], adminSite("old.example.com", p.certPath, p.keyPath), 0640);
  hostfile::ReplaceWithMode(p.vhostFiles[1], apiSite("old.example.com", p.certPath, p.keyPath), 0644);
  for (const auto& site : p.vhostFiles) {
    std::string name = std::filesystem::path(site).filename();
    std::filesystem::create_symlink(site, "/etc/nginx/sites-enabled/" + name);
  }
  hostfile::Replace("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 old-host\n");

  std::vector<std::string> faked;
  proc::Runner runner = [&](const proc::Call& c) {
    if (c.program == "hostnamectl" || (c.program == "nginx" && !c.args.empty() && c.args[0] == "-s")) {
      faked.push_back(c.program + " " + c.args.at(0));
      proc::Ran r;
      r.started = true;
      r.exitCode = c.program == "hostnamectl" ? 1 : 0;
      if (r.exitCode) r.error = "exit status 1";
      return r;
    }
    if (c.program != "nginx" && c.program != "openssl" && c.program != "hostname") {
      ADD_FAILURE() << "unexpected program " << c.program;
      return proc::Ran{};
    }
    return proc::RunHost(c);
  };

  // 1. nginx refuses the configuration: every file comes back as it was.
  std::string admin = hostfile::Read(p.vhostFiles[0]), api = hostfile::Read(p.vhostFiles[1]);
  std::string cert = hostfile::Read(p.certPath), key = hostfile::Read(p.keyPath);
  try {
    panelhost::SetHostname(p, runner, "new.example.com");
    ADD_FAILURE() << "nginx -t passed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "nginx_config_invalid");
    EXPECT_NE(e.Msg.find("bogus_directive"), std::string::npos) << e.Msg;
    EXPECT_NE(e.Msg.find("rolled back, panels still reachable at \"old.example.com\""), std::string::npos) << e.Msg;
  }
  EXPECT_EQ(hostfile::Read(p.vhostFiles[0]), admin);
  EXPECT_EQ(hostfile::Read(p.vhostFiles[1]), api);
  EXPECT_EQ(modeOf(p.vhostFiles[0]), 0640u);
  EXPECT_EQ(modeOf(p.vhostFiles[1]), 0644u);
  EXPECT_TRUE(isLink(p.certPath));
  EXPECT_EQ(linkTarget(p.certPath), live + "/fullchain.pem");
  EXPECT_EQ(hostfile::Read(p.certPath), cert);
  EXPECT_EQ(hostfile::Read(p.keyPath), key);
  EXPECT_EQ(modeOf(p.keyPath), 0600u);  // the key is private whatever it had
  EXPECT_TRUE(panelhost::isACMECert(p));
  EXPECT_EQ(currentHostname(), nameBefore);
  EXPECT_EQ(faked, std::vector<std::string>{"nginx -s"});

  // 2. With a sound configuration the move goes through.
  hostfile::Replace("/etc/nginx/extra.conf", "\n");
  faked.clear();
  auto m = panelhost::SetHostname(p, runner, "new.example.com");
  EXPECT_EQ(m.previous, "old.example.com");
  EXPECT_TRUE(m.replacedACME);
  EXPECT_TRUE(m.systemHostnameSynced);
  EXPECT_EQ(currentHostname(), "new.example.com");
  EXPECT_EQ(hostfile::Read("/etc/hostname"), "new.example.com\n");
  EXPECT_EQ(hostfile::Read("/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 new.example.com new\n");
  EXPECT_FALSE(isLink(p.certPath));
  EXPECT_FALSE(panelhost::isACMECert(p));
  EXPECT_EQ(modeOf(p.keyPath), 0600u);
  EXPECT_EQ(modeOf(p.vhostFiles[0]), 0640u);
  auto subject = run({"openssl", "x509", "-in", p.certPath, "-noout", "-subject"});
  EXPECT_NE(subject.out.find("CN = new.example.com"), std::string::npos) << subject.out;
  EXPECT_EQ(faked, (std::vector<std::string>{"nginx -s", "hostnamectl set-hostname"}));
  // The ACME store itself was not touched.
  EXPECT_EQ(hostfile::Read(live + "/fullchain.pem"), cert);
  auto check = run({"nginx", "-t"});
  EXPECT_TRUE(check.ok()) << check.out;
}

}  // namespace
