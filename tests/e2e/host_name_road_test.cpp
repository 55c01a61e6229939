// `server setHostname` through the program, on a private /etc and install
// root, with stand-ins for nginx and hostnamectl first on the PATH (the
// host's web server and host name are never touched) and the real openssl.
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/hostfile/hostfile.hpp"
#include "core/proc/host.hpp"
#include "road.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using namespace road;
namespace fs = std::filesystem;

// PATH with `dir` in front while it lives; the program's children find
// their programs through it.
struct PathFirst {
  std::string saved;
  explicit PathFirst(const std::string& dir) {
    const char* p = std::getenv("PATH");
    saved = p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

TEST(HostNameRoad, WarningsAreAListEmptyWhenNothingToWarnOf) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace";
  if (proc::LookPath("openssl").empty()) GTEST_SKIP() << "needs openssl";
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  PrivateRoot root(tmp.file("root"));
  // The lock of a move, kept off the host's /run; a /run without its lock
  // folder, as some hosts have it.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct UnmountRun {
    ~UnmountRun() { ::umount2("/run", MNT_DETACH); }
  } unmountRun;
  ASSERT_FALSE(fs::exists("/run/lock"));

  testing_support::TestDatabase database("hostname_road");
  auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;

  for (const char* site : {"tavrion-admin.conf", "tavrion-api.conf"})
    writeFile(std::string("/etc/nginx/sites-available/") + site, "server {\n  server_name old.example.com;\n}\n");
  // The certificate and key of the old name, saved before the move.
  writeFile("/quillbar/tavrion/tls/cert.pem", "old cert");
  writeFile("/quillbar/tavrion/tls/key.pem", "old key", fs::perms(0600));
  writeFile("/fakebin/nginx", "#!/bin/sh\necho \"$@\" >> /fakebin/nginx.calls\n", fs::perms(0755));
  writeFile("/fakebin/hostnamectl", "#!/bin/sh\necho \"$@\" >> /fakebin/hostnamectl.calls\n", fs::perms(0755));
  PathFirst path("/fakebin");

  json moved = envelopeOf({"server", "setHostname", "--hostname=new.example.com"});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  json item = moved["results"]["server"][0];
  EXPECT_EQ(item["previous_hostname"], "old.example.com");
  EXPECT_EQ(item["warnings"], json::array());
  EXPECT_EQ(readFile("/fakebin/nginx.calls"), "-t\n-s reload\n");
  EXPECT_EQ(readFile("/fakebin/hostnamectl.calls"), "set-hostname new.example.com\n");

  // With an enrolled agent there is one warning, in the same list.
  store::Open().Exec("INSERT INTO servers (id, name, enrolled_at) VALUES ('s1', 'web1', NOW())");
  moved = envelopeOf({"server", "setHostname", "--hostname=third.example.com"});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  item = moved["results"]["server"][0];
  ASSERT_TRUE(item["warnings"].is_array()) << item.dump();
  EXPECT_EQ(item["warnings"].size(), 1u);

  // A name longer than a certificate's common name holds: set, with a
  // certificate that names it.
  const std::string longName = std::string(63, 'a') + ".example.com";
  moved = envelopeOf({"server", "setHostname", "--hostname=" + longName});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  EXPECT_EQ(moved["results"]["server"][0]["hostname"], longName);
  EXPECT_EQ(moved["results"]["server"][0]["previous_hostname"], "third.example.com");
  proc::Call x509;
  x509.program = "openssl";
  x509.args = {"x509", "-in", "/quillbar/tavrion/tls/cert.pem", "-noout", "-ext", "subjectAltName"};
  x509.timeout = std::chrono::seconds(30);
  proc::Ran names = proc::RunHost(x509);
  ASSERT_TRUE(names.ok()) << names.error << names.out;
  EXPECT_NE(names.out.find("DNS:" + longName + "\n"), std::string::npos) << names.out;
  EXPECT_NE(readFile("/etc/nginx/sites-available/tavrion-admin.conf").find("server_name " + longName + ";"),
            std::string::npos);
  std::string calls = readFile("/fakebin/hostnamectl.calls");
  EXPECT_EQ(calls.substr(calls.rfind("set-hostname")), "set-hostname " + longName + "\n");

  // A move that runs holds its lock: another one answers busy and changes
  // nothing.
  {
    hostfile::Lock held("/run/tavrion-hostname.lock");
    json busy = envelopeOf({"server", "setHostname", "--hostname=fourth.example.com"});
    ASSERT_EQ(busy["success"], false) << busy.dump();
    EXPECT_EQ(busy["errors"]["key"], "busy");
  }
  EXPECT_NE(readFile("/etc/nginx/sites-available/tavrion-admin.conf").find("server_name " + longName + ";"),
            std::string::npos);
  json moved4 = envelopeOf({"server", "setHostname", "--hostname=fourth.example.com"});
  EXPECT_EQ(moved4["success"], true) << moved4.dump();
}
