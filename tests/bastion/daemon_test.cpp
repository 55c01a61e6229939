// `bastion serve` as systemd starts it: its own process, in a mount
// namespace whose /etc/group holds the web socket's group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "core/proc/proc.hpp"
#include "fake_broker.hpp"
#include "support.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;

using bastion_test::eventually;
using bastion_test::readAll;

namespace {

constexpr gid_t webGid = 64123;

proc::Result tool(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.timeout = 30s;
  return proc::Run(s);
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    for (const char* d : {"bastion", "rec", "logs"}) std::filesystem::create_directories(tmp.file(d));
    tmp.write("group", readAll("/etc/group") + "tavweb:x:" + std::to_string(webGid) + ":\n");
    sshPort = testing_support::FreeLoopbackPort();
    tunnelPort = testing_support::FreeLoopbackPort();
    brokerSocket = tmp.file("no-broker.sock");
  }

  std::string dir(const char* f = "") { return tmp.file(std::string("bastion/") + f); }

  // Starts the daemon (behind `wrapper`, a program that runs the rest of
  // its arguments); true once it printed its listening line.
  bool start(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {}) {
    errFile = tmp.file("err" + std::to_string(++runs));
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {testing_support::TavrionBin(),
                                     "bastion",
                                     "serve",
                                     "--listen=127.0.0.1",
                                     "--ssh-port=" + std::to_string(sshPort),
                                     "--tunnel-port=" + std::to_string(tunnelPort),
                                     "--bastion-dir=" + dir(),
                                     "--recordings-dir=" + tmp.file("rec"),
                                     "--auth-log=" + tmp.file("logs/bastion-auth.log"),
                                     // No broker unless the test gives one: the start-up
                                     // sweep gives up at once.
                                     "--broker-socket=" + brokerSocket,
                                     "--broker-retry-ms=0"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::string group = tmp.file("group");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    serving = testing_support::ChildProcess::Fork([&] {
      int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(97);
      ::execv(argv[0], argv.data());
      ::_exit(98);
    });
    for (int i = 0; i < 500; ++i) {
      if (readAll(errFile).find("bastion listening") != std::string::npos) return true;
      if (auto st = serving.waitFor(0ms)) {
        status = testing_support::ExitCode(*st);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // SIGTERM and the exit status.
  int stop() {
    serving.signal(SIGTERM);
    return testing_support::ExitCode(serving.wait());
  }

  testing_support::TempDir tmp;
  std::string brokerSocket;
  int sshPort = 0, tunnelPort = 0, runs = 0, status = -1;
  // The daemon, killed with its group and reaped whatever way a test ends.
  testing_support::ChildProcess serving;
  std::string errFile;
};

}  // namespace

TEST_F(Serve, FirstStartMakesKeysAndFiles) {
  ASSERT_TRUE(start({"--web-socket=" + tmp.file("web.sock"), "--web-socket-group=tavweb"})) << readAll(errFile);
  EXPECT_EQ(readAll(errFile), "bastion listening on :" + std::to_string(sshPort) + " (ssh) and :" +
                                  std::to_string(tunnelPort) + " (agents)\n");
  EXPECT_EQ(modeOf(dir("host_key")), 0600u);
  EXPECT_EQ(modeOf(dir("host_key.fingerprint")), 0644u);
  EXPECT_EQ(modeOf(dir("tunnel.pem")), 0644u);
  EXPECT_EQ(modeOf(dir("tunnel.key")), 0600u);
  EXPECT_EQ(modeOf(dir("tunnel.fingerprint")), 0644u);
  EXPECT_EQ(readAll(dir("port")), std::to_string(sshPort) + "\n");
  EXPECT_EQ(readAll(dir("tunnel_port")), std::to_string(tunnelPort) + "\n");
  EXPECT_EQ(readAll(dir("tunnel.key")).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  // The host key as OpenSSH reads it.
  auto l = tool({"/usr/bin/ssh-keygen", "-l", "-f", dir("host_key")});
  ASSERT_TRUE(l.ok()) << l.err;
  std::string fp = readAll(dir("host_key.fingerprint"));
  ASSERT_FALSE(fp.empty());
  EXPECT_EQ(l.out, "256 " + fp.substr(0, fp.size() - 1) + " tavrion bastion host key (ED25519)\n");
  auto y = tool({"/usr/bin/ssh-keygen", "-y", "-f", dir("host_key")});
  ASSERT_TRUE(y.ok()) << y.err;
  EXPECT_EQ(y.out.rfind("ssh-ed25519 ", 0), 0u);

  // The certificate's fields.
  auto x = tool({"/usr/bin/openssl", "x509", "-noout", "-text", "-in", dir("tunnel.pem")});
  ASSERT_TRUE(x.ok()) << x.err;
  for (const char* want : {"Issuer: CN = tavrion-bastion", "Subject: CN = tavrion-bastion", "ASN1 OID: prime256v1",
                           "Signature Algorithm: ecdsa-with-SHA256", "X509v3 Key Usage: critical",
                           "Digital Signature", "TLS Web Server Authentication", "CA:FALSE"})
    EXPECT_NE(x.out.find(want), std::string::npos) << want << "\n" << x.out;
  EXPECT_EQ(x.out.find("Subject Alternative Name"), std::string::npos);
  auto d = tool({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", dir("tunnel.pem")});
  std::string hex;
  for (char c : d.out.substr(d.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  EXPECT_EQ(readAll(dir("tunnel.fingerprint")), hex + "\n");
  auto dates = tool({"/usr/bin/openssl", "x509", "-noout", "-startdate", "-enddate", "-in", dir("tunnel.pem")});
  EXPECT_NE(dates.out.find("notBefore="), std::string::npos);

  // TLS 1.2 is spoken, 1.1 is not.
  std::string at = "127.0.0.1:" + std::to_string(tunnelPort);
  auto t12 = tool({"/usr/bin/openssl", "s_client", "-connect", at, "-tls1_2"});
  EXPECT_NE(t12.out.find("Protocol  : TLSv1.2"), std::string::npos) << t12.out << t12.err;
  auto t11 = tool({"/usr/bin/openssl", "s_client", "-connect", at, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_NE(t11.exitCode, 0) << t11.out;

  // The web socket belongs to its group.
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("web.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, webGid);
  // It is served: the file manager and the terminal's endpoint answer.
  auto files = tool({"/usr/bin/curl", "-s", "-w", " %{http_code}", "--unix-socket", tmp.file("web.sock"), "-X", "POST",
                     "http://web.test/files-api/open"});
  EXPECT_EQ(files.out, "{\"error\":\"origin\"}\n 403") << files.err;
  auto term = tool({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                    tmp.file("web.sock"), "-H", "Origin: http://web.test", "http://web.test/"});
  EXPECT_EQ(term.out, "400") << "a request that is no upgrade";
  EXPECT_EQ(stop(), 0);

  // A second start keeps the keys and rewrites the port files.
  std::string key = readAll(dir("host_key")), cert = readAll(dir("tunnel.pem")),
              tfp = readAll(dir("tunnel.fingerprint"));
  sshPort = testing_support::FreeLoopbackPort();
  ASSERT_TRUE(start()) << readAll(errFile);
  EXPECT_EQ(readAll(dir("host_key")), key);
  EXPECT_EQ(readAll(dir("host_key.fingerprint")), fp);
  EXPECT_EQ(readAll(dir("tunnel.pem")), cert);
  EXPECT_EQ(readAll(dir("tunnel.fingerprint")), tfp);
  EXPECT_EQ(readAll(dir("port")), std::to_string(sshPort) + "\n");
  EXPECT_EQ(stop(), 0);

  // A key that belongs to another certificate: a new pair.
  std::ofstream(dir("tunnel.key")) << readAll(dir("host_key"));
  ASSERT_TRUE(start()) << readAll(errFile);
  EXPECT_NE(readAll(dir("tunnel.pem")), cert);
  EXPECT_NE(readAll(dir("tunnel.fingerprint")), tfp);
  EXPECT_EQ(readAll(dir("host_key")), key);
  EXPECT_EQ(stop(), 0);
}

TEST_F(Serve, KeysThatCannotBeUsedStopTheStart) {
  // Text that is no key: refused, the file left as it is.
  tmp.write("bastion/host_key", "not a key\n");
  EXPECT_FALSE(start());
  EXPECT_EQ(status, 1);
  EXPECT_NE(readAll(errFile).find("Error: "), std::string::npos) << readAll(errFile);
  EXPECT_EQ(readAll(dir("host_key")), "not a key\n");
  EXPECT_FALSE(std::filesystem::exists(dir("host_key.fingerprint")));

  // A key that exists but cannot be read is never replaced.
  std::filesystem::remove(dir("host_key"));
  std::filesystem::create_directory(dir("host_key"));
  EXPECT_FALSE(start({"--output=json"}));
  EXPECT_EQ(status, 1);
  EXPECT_NE(readAll(errFile).find("\"key\": \"hostkey_failed\""), std::string::npos) << readAll(errFile);
  EXPECT_TRUE(std::filesystem::is_directory(dir("host_key")));
  std::filesystem::remove(dir("host_key"));

  // Likewise the tunnel key.
  std::filesystem::create_directory(dir("tunnel.key"));
  EXPECT_FALSE(start({"--output=json"}));
  EXPECT_NE(readAll(errFile).find("\"key\": \"tunnel_cert_failed\""), std::string::npos) << readAll(errFile);
  std::filesystem::remove(dir("tunnel.key"));

  // No such group for the web socket.
  EXPECT_FALSE(start({"--output=json", "--web-socket=" + tmp.file("w.sock"), "--web-socket-group=nosuchgroup"}));
  EXPECT_NE(readAll(errFile).find("\"key\": \"listen_failed\""), std::string::npos) << readAll(errFile);
  EXPECT_NE(readAll(errFile).find("no group nosuchgroup for the web socket"), std::string::npos);

  // A port that is taken.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sshPort));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  EXPECT_FALSE(start({"--output=json"}));
  EXPECT_NE(readAll(errFile).find("\"key\": \"listen_failed\""), std::string::npos) << readAll(errFile);
  ::close(holder);
}

// A second start that cannot hold its ports (a daemon serves them) or is
// given a tunnel port of 0 stops with "listen_failed" and leaves what the
// running daemon's start wrote as it is: neither the port files that tell
// the agents and `session info` the ports nor, through a sweep, the rows
// of the sessions it serves.
TEST_F(Serve, AStartThatCannotListenLeavesTheRunningDaemonAlone) {
  brokerSocket = tmp.file("broker.sock");
  bastion_test::FakeBroker broker(brokerSocket);
  broker.script({R"({"success":true,"results":{}})"});
  auto sweeps = [&] {
    int n = 0;
    for (const auto& r : broker.requests()) n += r["args"] == text::json::array({"bastion", "sweep"});
    return n;
  };
  ASSERT_TRUE(start()) << readAll(errFile);
  ASSERT_EQ(sweeps(), 1);
  const std::string port = readAll(dir("port")), tunnel = readAll(dir("tunnel_port"));
  ASSERT_EQ(port, std::to_string(sshPort) + "\n");
  struct Case {
    const char* name;
    int ssh, tunnel;
  };
  for (const Case& c : {Case{"its SSH port taken", sshPort, testing_support::FreeLoopbackPort()},
                        Case{"its tunnel port taken", testing_support::FreeLoopbackPort(), tunnelPort},
                        Case{"a tunnel port of 0", testing_support::FreeLoopbackPort(), 0}}) {
    SCOPED_TRACE(c.name);
    proc::Spec second;
    second.argv = {testing_support::TavrionBin(), "bastion", "serve", "--output=json", "--listen=127.0.0.1",
                   "--ssh-port=" + std::to_string(c.ssh), "--tunnel-port=" + std::to_string(c.tunnel),
                   "--bastion-dir=" + dir(), "--recordings-dir=" + tmp.file("rec"),
                   "--auth-log=" + tmp.file("logs/bastion-auth.log"), "--broker-socket=" + brokerSocket};
    second.timeout = 20s;
    auto r = proc::Run(second);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("\"key\": \"listen_failed\""), std::string::npos) << r.out << r.err;
    EXPECT_EQ(readAll(dir("port")), port);
    EXPECT_EQ(readAll(dir("tunnel_port")), tunnel);
    EXPECT_EQ(sweeps(), 1);
  }
  EXPECT_EQ(stop(), 0);
}

// Descriptors for only part of the start: every run either serves or stops
// with its error and status 1, also when what fails comes after the tunnel
// loop already runs; none hangs. The limit grows from where the program
// cannot even be loaded (what the test inherits varies) to the first run
// that serves.
//
// In a sanitized build the sanitizer's own type check wants two spare
// descriptors (it probes an object's memory through a pipe): when the
// limit leaves none it reports an object it could not read ("memory cannot
// be printed", or, when a descriptor was free again by the time it printed
// the memory, a thread object "which does not point to an object of its
// type") and ends the program, also after the daemon began to serve. Such
// a run says nothing of the daemon and is passed over; every other run is
// judged as above, a sanitizer's report of a real fault included.
TEST_F(Serve, EveryStartUpFailureEndsTheDaemon) {
  bool late = false, served = false, starved = false;
  for (int n = 4; n <= 64 && !served; ++n) {
    SCOPED_TRACE(n);
    const std::string limit = "--nofile=" + std::to_string(n) + ":" + std::to_string(n);
    served = start({"--web-socket=" + tmp.file("web.sock"), "--web-socket-group=tavweb"}, {"/usr/bin/prlimit", limit, "--"});
    if (served) {
      const int st = stop();
      // Served with the limit's last descriptors, the sanitizer's check of
      // a thread object could not probe it and reported it instead: the
      // next limit is tried. A fault of the daemon's own is reported at
      // every limit, and then none serves.
      if (st != 0 && readAll(errFile).find("runtime error: ") != std::string::npos) {
        served = false;
        starved = true;
        continue;
      }
      EXPECT_EQ(st, 0) << readAll(errFile);
      break;
    }
    ASSERT_FALSE(serving.running()) << "neither serving nor ended:\n" << readAll(errFile);
    if (readAll(errFile).find("error while loading shared libraries") != std::string::npos) continue;
    if (readAll(errFile).find("runtime error: ") != std::string::npos &&
        readAll(errFile).find("<memory cannot be printed>") != std::string::npos) {
      starved = true;
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readAll(errFile).rfind("Error: ", 0), 0u) << readAll(errFile);
    late = late || readAll(errFile).find("eventfd") != std::string::npos;
  }
  EXPECT_TRUE(served);
  // Where the sanitizer needs the last descriptors the late failures are
  // its own.
  EXPECT_TRUE(late || starved) << "no run failed after the tunnel loop started";
}

TEST_F(Serve, FailedLoginsAreLogged) {
  {
    // Started from a root shell with umask 077: the log it makes is still
    // readable by the group that reads the logs.
    testing_support::Umask mask(077);
    ASSERT_TRUE(start()) << readAll(errFile);
  }
  tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp.file("k")});
  proc::Spec s;
  s.argv = {"/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", tmp.file("k"), "-p", std::to_string(sshPort),
            "alice-web1@127.0.0.1", "true"};
  s.env = proc::Env({"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"});
  s.timeout = 30s;
  auto r = proc::Run(s);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("Tavrion bastion: this session is recorded."), std::string::npos) << r.err;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(modeOf(tmp.file("logs/bastion-auth.log")), 0640u);
  EXPECT_EQ(modeOf(dir("host_key.fingerprint")), 0644u);
  std::string log = readAll(tmp.file("logs/bastion-auth.log"));
  // One line per connection: local time, the address, the word.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" 127.0.0.1 auth_failed\n"), std::string::npos) << log;
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], 'T');
}
