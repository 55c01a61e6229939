// The SSH road whole: an operator's OpenSSH client → `bastion serve`, which
// asks the real broker every question → the tunnel of the real agent,
// enrolled through the stand-in front → a shell and sftp-server on the
// "managed server", which is this host as the agent sees it.
//
// Everything runs in a mount namespace of the test's own: /etc is an
// overlay (the daemons' users, the server's `tavrion` user, the agent's
// files), the root a private one that holds the install root the panel's
// commands use, and systemd-run is a stand-in that runs the command as
// the user it names. Nothing of the host changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/totp/totp.hpp"
#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "road.hpp"
#include "store/store.hpp"
#include "support.hpp"

using namespace road;

namespace {

constexpr uid_t serverUid = 64050;  // the managed server's `tavrion` user

// Codes of one secret, each of a step no earlier code used: the panel
// takes every step once.
class Codes {
 public:
  explicit Codes(std::string secret) : secret_(std::move(secret)) {}
  std::string next() {
    int64_t now = totp::StepAt(totp::Clock::now());
    last_ = std::max(last_ + 1, now - 1);
    return totp::code(secret_, static_cast<uint64_t>(last_));
  }

 private:
  std::string secret_;
  int64_t last_ = 0;
};

// Stands in for systemd-run on the managed server: the command after "--"
// as the user of --uid, with the variables of -E, in that user's home.
const char* systemdRun = R"sh(#!/bin/sh
user=
while [ $# -gt 0 ]; do
  case "$1" in
    --uid=*) user=${1#--uid=} ;;
    -E) shift; export "$1" ;;
    -p) shift ;;
    --) shift; break ;;
  esac
  shift
done
entry=$(getent passwd "$user") || exit 217
home=$(echo "$entry" | cut -d: -f6)
cd "$home" || exit 200
export HOME="$home" USER="$user" LOGNAME="$user"
exec setpriv --reuid="$(echo "$entry" | cut -d: -f3)" --regid="$(echo "$entry" | cut -d: -f4)" --clear-groups "$@"
)sh";

}  // namespace

TEST(SshRoad, AnOperatorReachesTheServersShellAndFilesThroughTheBastion) {
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  PrivateEtc etc(tmp.file("scratch"));
  const std::string me = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  // The front and the bastion run as the test: their users are the test's.
  passwdEntry("tavrion-api:x:" + me + "::/nonexistent:/usr/sbin/nologin");
  passwdEntry("tavrion-bastion:x:" + me + "::/nonexistent:/usr/sbin/nologin");
  const std::string home = tmp.file("home-tavrion");
  std::filesystem::create_directories(home);
  ::chown(home.c_str(), serverUid, serverUid);
  passwdEntry("tavrion:x:" + std::to_string(serverUid) + ":" + std::to_string(serverUid) + "::" + home + ":/bin/bash");
  PrivateRoot root(tmp.file("root"));

  testing_support::TestDatabase db("e2essh");
  auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
  Daemon broker({testing_support::TavrionBin(), "broker", "serve", "--socket-dir=" + tmp.file("run"),
                 "--executable=" + brokerChild(tmp)},
                tmp.file("broker.log"));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tmp.file("run/bastion.sock")); })) << broker.output();

  // The bastion writes its keys, certificate and ports into the install
  // root, where the agents' API finds the tunnel's port and fingerprint;
  // the package makes its directories.
  for (const char* d : {"bastion", "recordings", "logs"}) std::filesystem::create_directories(std::string("/quillbar/tavrion/") + d);
  const int sshPort = testing_support::FreeLoopbackPort(), tunnelPort = testing_support::FreeLoopbackPort();
  Daemon bastion({testing_support::TavrionBin(), "bastion", "serve", "--listen=127.0.0.1",
                  "--ssh-port=" + std::to_string(sshPort), "--tunnel-port=" + std::to_string(tunnelPort),
                  "--broker-socket=" + tmp.file("run/bastion.sock")},
                 tmp.file("bastion.log"));
  ASSERT_TRUE(waitFor([&] { return !bastion.running() || bastion.output().find("bastion listening") != std::string::npos; }) &&
              bastion.running())
      << bastion.output();

  auto id = fakepanel::MakeCert("panel.test", 24h * 30);
  Daemon front = startFront(tmp, id);
  std::string url = frontURL(front);
  ASSERT_FALSE(url.empty()) << front.output();

  // The server enrols, and its owner allows terminal sessions.
  auto enrolled = runAgent({"enrol", "--url=" + url, "--code=" + enrolCode("web1"), "--fingerprint=" + id.fingerprint()});
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  std::ofstream("/etc/tavrion-agent/allow-shell").close();

  // An operator with a second factor and a key.
  ASSERT_EQ(testing_support::RunTavrion({"user", "create", "--username=opera", "--email=opera@example.org"}).exitCode,
            0);
  json generated = envelopeOf({"user", "totpGenerate", "--username=opera"});
  const std::string secret = generated["results"].begin().value()[0].value("secret", "");
  ASSERT_FALSE(secret.empty()) << generated.dump(2);
  Codes codes(secret);
  auto enabled = testing_support::RunTavrion({"user", "totpEnable", "--username=opera"}, secret + "\n" + codes.next() + "\n");
  ASSERT_EQ(enabled.exitCode, 0) << enabled.out << enabled.err;
  proc::Spec kg;
  kg.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "opera", "-f", tmp.file("opera")};
  kg.timeout = 30s;
  ASSERT_TRUE(proc::Run(kg).ok());
  auto keyAdded = testing_support::RunTavrion(
      {"operatorKey", "create", "--username=opera", "--name=laptop", "--key=" + readFile(tmp.file("opera.pub"))});
  ASSERT_EQ(keyAdded.exitCode, 0) << keyAdded.out << keyAdded.err;

  // The agent's first report brings back the tunnel's address; it dials in.
  tmp.write("bin/systemd-run", systemdRun);
  ::chmod(tmp.file("bin/systemd-run").c_str(), 0755);
  Daemon agentRun({envOf("TAVRION_AGENT_BIN"), "run"}, tmp.file("agent.log"),
                  {"PATH=" + tmp.file("bin") + ":" + envOf("PATH")});
  ASSERT_TRUE(waitFor([&] { return bastion.output().find("agent of web1 connected") != std::string::npos; }, 30s))
      << "bastion:\n" << bastion.output() << "\nagent:\n" << agentRun.output();

  // The code is typed through SSH_ASKPASS, as a person types it.
  tmp.write("askpass", "#!/bin/sh\ncat " + shellQuote(tmp.file("code")) + "\n");
  ::chmod(tmp.file("askpass").c_str(), 0700);
  auto client = [&](std::vector<std::string> argv, const std::string& input) {
    tmp.write("code", codes.next() + "\n");
    proc::Spec s;
    s.argv = std::move(argv);
    s.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "SSH_ASKPASS=" + tmp.file("askpass"),
             "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none", "TERM=xterm"};
    s.input = input;
    s.timeout = 60s;
    return proc::Run(s);
  };
  const std::vector<std::string> common = {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                           "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i",
                                           tmp.file("opera")};

  std::vector<std::string> ssh = {"/usr/bin/ssh"};
  ssh.insert(ssh.end(), common.begin(), common.end());
  ssh.insert(ssh.end(), {"-tt", "-p", std::to_string(sshPort), "opera-web1@127.0.0.1"});
  auto shell = client(ssh, "echo road-$((6*7)) as $(id -un)\nexit 5\n");
  EXPECT_EQ(shell.exitCode, 5) << shell.out << shell.err << "\nbastion:\n" << bastion.output();
  EXPECT_NE(shell.err.find("Tavrion bastion: this session is recorded."), std::string::npos) << shell.err;
  EXPECT_NE(shell.out.find("Connected to web1 as opera. Session recorded.\r\n"), std::string::npos) << shell.out;
  EXPECT_NE(shell.out.find("road-42 as tavrion"), std::string::npos) << shell.out;

  tmp.write("up.txt", "through the road\n");
  tmp.write("batch", "put " + tmp.file("up.txt") + " up.txt\nls\n");
  std::vector<std::string> sftp = {"/usr/bin/sftp", "-o", "BatchMode=no"};
  sftp.insert(sftp.end(), common.begin(), common.end());
  sftp.insert(sftp.end(), {"-P", std::to_string(sshPort), "-b", tmp.file("batch"), "opera-web1@127.0.0.1"});
  auto files = client(sftp, "");
  EXPECT_EQ(files.exitCode, 0) << files.out << files.err << "\nbastion:\n" << bastion.output();
  EXPECT_EQ(readFile(home + "/up.txt"), "through the road\n");
  struct stat st {};
  EXPECT_EQ(::stat((home + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, serverUid);

  // Both sessions are in the panel's records, closed, with recordings.
  // (An end is reported once the client has gone: it may come a moment
  // after the client's own exit.)
  store::Db conn = store::Open();
  auto ended = [&] {
    return conn.QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE username = 'opera' AND server_name = 'web1' "
                         "AND ended_at IS NOT NULL")
        ->Int(0);
  };
  EXPECT_TRUE(waitFor([&] { return ended() == 2; })) << ended() << " sessions ended";
  std::size_t casts = 0;
  for (const auto& e : std::filesystem::directory_iterator("/quillbar/tavrion/recordings"))
    if (e.path().extension() == ".cast") {
      ++casts;
      std::string cast = readFile(e.path());
      EXPECT_TRUE(cast.find("road-42") != std::string::npos || cast.find("up.txt") != std::string::npos) << cast;
    }
  EXPECT_EQ(casts, 2u);

  agentRun.stop();
  front.stop();
  EXPECT_EQ(bastion.stop(), 0) << bastion.output();
  EXPECT_EQ(broker.stop(), 0) << broker.output();
}
