// The install root's logs folder as an installed panel host has it: the
// root's, writable by the bastion's group, holding the bastion's failed
// logins and the web applications' own logs, each written by its own user.
// `db migrate` run as root (which seeds the panel's tasks and writes their
// cron file and logs) leaves the folder as it was, and the real bastion,
// run as its own user and restarted afterwards, still appends its failed
// logins there. All of it on a private /etc and install root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/proc/host.hpp"
#include "road.hpp"
#include "support.hpp"

namespace {

using namespace road;

constexpr uid_t adminUid = 64901, bastionUid = 64904;
const std::string logs = "/quillbar/tavrion/logs";

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// As `uid` (its group the same number), `argv` run to its end.
proc::Result runAs(uid_t uid, std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
  s.argv.insert(s.argv.end(), argv.begin(), argv.end());
  s.env = proc::Env({"PATH=/usr/bin:/bin"});
  s.timeout = std::chrono::seconds(30);
  return proc::Run(s);
}

}  // namespace

TEST(LogsRoad, TheBastionAndTheWebApplicationsKeepTheirLogsAfterDbMigrate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its mount namespace and the application users";
  for (const char* p : {"/usr/bin/setpriv", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "needs " << p;
  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  PrivateEtc etc(tmp.file("scratch"));
  passwdEntry("tavrion-admin:x:64901:64901::/nonexistent:/usr/sbin/nologin");
  passwdEntry("tavrion-bastion:x:64904:64904::/nonexistent:/usr/sbin/nologin");
  PrivateRoot root(tmp.file("root"));
  // The folders as the installer leaves them.
  for (const char* d : {"bastion", "recordings", "logs"}) std::filesystem::create_directories("/quillbar/tavrion/" + std::string(d));
  for (const char* d : {"/quillbar/tavrion/bastion", "/quillbar/tavrion/recordings"}) {
    ASSERT_EQ(::chown(d, bastionUid, bastionUid), 0);
    ASSERT_EQ(::chmod(d, 0750), 0);
  }
  ASSERT_EQ(::chown(logs.c_str(), 0, bastionUid), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0775), 0);
  writeFile(logs + "/admin-php-error.log", "PHP Notice: earlier\n", std::filesystem::perms(0640));
  ASSERT_EQ(::chown((logs + "/admin-php-error.log").c_str(), adminUid, adminUid), 0);

  const int sshPort = testing_support::FreeLoopbackPort(), tunnelPort = testing_support::FreeLoopbackPort();
  auto bastion = [&](int run) {
    // No broker: every login fails, and each failed connection is a line.
    return std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=64904", "--regid=64904", "--clear-groups",
                                 testing_support::TavrionBin(), "bastion", "serve", "--listen=127.0.0.1",
                                 "--ssh-port=" + std::to_string(sshPort), "--tunnel-port=" + std::to_string(tunnelPort),
                                 "--broker-socket=" + tmp.file("no-broker.sock"), "--broker-retry-ms=0"},
        tmp.file("bastion" + std::to_string(run) + ".log"));
  };
  proc::Spec keygen;
  keygen.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp.file("key")};
  keygen.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(proc::Run(keygen).ok());
  // One refused login through the daemon, which is stopped afterwards so
  // that what it wrote is all there.
  auto refusedLogin = [&](int run) {
    auto d = bastion(run);
    ASSERT_TRUE(waitFor([&] { return !d->running() || d->output().find("bastion listening") != std::string::npos; }) &&
                d->running())
        << d->output();
    proc::Spec s;
    s.argv = {"/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", tmp.file("key"), "-p", std::to_string(sshPort),
              "alice-web1@127.0.0.1", "true"};
    s.env = proc::Env({"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"});
    s.timeout = std::chrono::seconds(30);
    EXPECT_EQ(proc::Run(s).exitCode, 255);
    EXPECT_EQ(d->stop(), 0) << d->output();
  };
  auto lines = [&] {
    std::string log = readFile(logs + "/bastion-auth.log");
    return std::count(log.begin(), log.end(), '\n');
  };

  refusedLogin(1);
  ASSERT_EQ(lines(), 1) << readFile(logs + "/bastion-auth.log");
  EXPECT_EQ(statOf(logs + "/bastion-auth.log").st_uid, bastionUid);

  struct stat before = statOf(logs);
  testing_support::TestDatabase database("logs_road");
  auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
  ASSERT_EQ(testing_support::Envelope(migrated)["results"]["db"][0]["system_warnings"], json::array())
      << migrated.out;
  // The tasks' cron file and their logs, root's alone.
  EXPECT_NE(readFile("/etc/cron.d/tavrion-panel").find(">>" + logs + "/panel-cron-database-backup.log 2>&1\n"),
            std::string::npos);
  struct stat task = statOf(logs + "/panel-cron-database-backup.log");
  EXPECT_EQ(task.st_uid, 0u);
  EXPECT_EQ(task.st_mode & 07777, 0600u);
  // The folder itself, byte for byte as it was.
  struct stat after = statOf(logs);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // The bastion started again finds its log and appends to it.
  refusedLogin(2);
  EXPECT_EQ(lines(), 2) << readFile(logs + "/bastion-auth.log");
  // The administrators' web application still writes its own.
  auto appended = runAs(adminUid, {"/bin/sh", "-c", "echo 'PHP Notice: later' >> \"$0\"", logs + "/admin-php-error.log"});
  EXPECT_EQ(appended.exitCode, 0) << appended.err;
  EXPECT_EQ(readFile(logs + "/admin-php-error.log"), "PHP Notice: earlier\nPHP Notice: later\n");
}
