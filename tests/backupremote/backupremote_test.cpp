#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "backupremote/backupremote.hpp"
#include "core/proc/child.hpp"
#include "core/proc/proc.hpp"
#include "fake_runner.hpp"
#include "sshd_fixture.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using backupremote::Config;
using testing_support::Sshd;
using testing_support::TempDir;

using testing_support::ReadFile;

backupremote::Paths pathsIn(const TempDir& t) {
  return {t.file("root/config/backup-remote.conf"), t.file("root/ssh"), t.file("root/backup")};
}

std::string validationOf(const Config& c) {
  try {
    c.Validate();
    return "";
  } catch (const backupremote::Error& e) {
    EXPECT_EQ(e.kind, backupremote::Kind::Invalid);
    return e.what();
  }
}

TEST(Config, Validate) {
  const std::string host = "the host must be a name or an address", port = "the port must be between 1 and 65535",
                    user = "the user name is invalid", path = "the path must be absolute, without spaces or ..",
                    self = "the host cannot be this machine";
  struct Case {
    Config c;
    std::string want;
  } cases[] = {
      {{"backup.example.org", "22", "copy", "/srv/copies"}, ""},
      {{"localhost", "2222", "_b-1", "/"}, ""},
      {{"192.0.2.10", "65535", "copy", "/srv/a@b+c/d.e"}, ""},
      {{"", "22", "copy", "/srv"}, host},
      {{"-oProxyCommand=x", "22", "copy", "/srv"}, host},
      {{"2001:db8::1", "22", "copy", "/srv"}, host},
      {{"host-", "22", "copy", "/srv"}, host},
      {{std::string(254, 'a'), "22", "copy", "/srv"}, host},
      {{"h", "0", "copy", "/srv"}, port},
      {{"h", "65536", "copy", "/srv"}, port},
      {{"h", "ssh", "copy", "/srv"}, port},
      {{"h", "", "copy", "/srv"}, port},
      {{"h", "-1", "copy", "/srv"}, port},
      {{"h", "22", "Backup", "/srv"}, user},
      {{"h", "22", "", "/srv"}, user},
      {{"h", "22", "-x", "/srv"}, user},
      {{"h", "22", "copy", "/srv/../etc"}, path},
      {{"h", "22", "copy", "/srv/a b"}, path},
      {{"h", "22", "copy", "srv"}, path},
      {{"h", "22", "copy", "/srv;rm"}, path},
      {{"127.0.0.1", "22", "copy", "/srv"}, self},
      {{"0.0.0.0", "22", "copy", "/srv"}, self},
      {{"127.9.9.9", "22", "copy", "/srv"}, self},
      // The resolver reads these as loopback addresses too.
      {{"127.1", "22", "copy", "/srv"}, self},
      {{"2130706433", "22", "copy", "/srv"}, self},
      {{"0x7f.1", "22", "copy", "/srv"}, self},
      {{"0", "22", "copy", "/srv"}, self},
  };
  for (const auto& c : cases) EXPECT_EQ(validationOf(c.c), c.want) << c.c.Host << " " << c.c.Port << " " << c.c.Path;
}

TEST(Config, Destination) {
  EXPECT_EQ((Config{"h", "22", "u", "/"}).Destination(), "u@h:/tavrion-backups/");
  EXPECT_EQ((Config{"h", "22", "u", "/srv/copies/"}).Destination(), "u@h:/srv/copies/tavrion-backups/");
  EXPECT_EQ((Config{"h", "22", "u", "/srv/copies"}).Destination(), "u@h:/srv/copies/tavrion-backups/");
}

TEST(Settings, SaveLoadDelete) {
  TempDir t;
  backupremote::Remote r(pathsIn(t));
  EXPECT_FALSE(r.Load());
  r.Delete();  // nothing to remove is no failure
  r.Save({"backup.example.org", "2200", "copy", "/srv/copies"});
  EXPECT_EQ(ReadFile(t.file("root/config/backup-remote.conf")),
            "HOST=backup.example.org\nPORT=2200\nUSER=copy\nPATH=/srv/copies\n");
  struct stat st;
  ASSERT_EQ(::stat(t.file("root/config/backup-remote.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(t.file("root/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto c = r.Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host + " " + c->Port + " " + c->User + " " + c->Path, "backup.example.org 2200 copy /srv/copies");
  r.Delete();
  EXPECT_FALSE(r.Load());
}

TEST(Settings, ReadingByHand) {
  TempDir t;
  backupremote::Remote r(pathsIn(t));
  struct Case {
    std::string file, host, port, user, path;
  } cases[] = {
      // The key is what stands before the first "=", blanks included.
      {"HOST =h\nUSER=u\nPATH=/p\n", "", "22", "u", "/p"},
      {"  HOST=h  \n#PORT=1\nPORT=2=3\njunk\nhost=x\nHOST=later\n", "later", "2=3", "", ""},
      {"#HOST=h\nUSER=u", "", "22", "u", ""},
      {"PATH=/a b\r\n", "", "22", "", "/a b"},
  };
  for (const auto& c : cases) {
    t.write("root/config/backup-remote.conf", c.file);
    auto got = r.Load();
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->Host + "|" + got->Port + "|" + got->User + "|" + got->Path,
              c.host + "|" + c.port + "|" + c.user + "|" + c.path)
        << c.file;
  }
  // A folder where the file should be is a read failure, not "not configured".
  fs::remove(t.file("root/config/backup-remote.conf"));
  fs::create_directories(t.file("root/config/backup-remote.conf"));
  EXPECT_THROW(r.Load(), backupremote::Error);
}

TEST(Key, MadeOnceAndKept) {
  TempDir t;
  backupremote::Remote r(pathsIn(t));
  EXPECT_FALSE(r.PublicKey());
  std::string first = r.EnsureKey();
  EXPECT_EQ(first.rfind("ssh-ed25519 ", 0), 0u) << first;
  EXPECT_NE(first.find(" tavrion-backup-sync"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(r.paths().privateKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(t.file("root/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(r.EnsureKey(), first);
  EXPECT_EQ(r.PublicKey().value_or(""), first);

  testing_support::FakeRunner fake;
  fake.on("ssh-keygen", "", "Saving key failed: denied\n", 1);
  TempDir t2;
  backupremote::Remote broken(pathsIn(t2), fake.runner());
  try {
    broken.EnsureKey();
    ADD_FAILURE() << "no failure";
  } catch (const backupremote::Error& e) {
    EXPECT_STREQ(e.what(), "ssh-keygen: exit status 1: Saving key failed: denied");
  }
}

TEST(Sync, ExactArgumentsAndChecksFirst) {
  TempDir t;
  testing_support::FakeRunner fake;
  fake.on("rsync", "", "", 0);
  backupremote::Remote r(pathsIn(t), fake.runner());
  Config c{"backup.example.org", "2200", "copy", "/srv/copies/"};
  try {
    r.Sync(c);
    ADD_FAILURE() << "no failure";
  } catch (const backupremote::Error& e) {
    EXPECT_STREQ(e.what(), "no backup key yet: configure the destination first");
  }
  t.write("root/ssh/backup_rsync", "key");
  EXPECT_THROW(r.Sync({"-x", "22", "copy", "/srv"}), backupremote::Error);
  EXPECT_TRUE(fake.calls().empty());
  r.Sync(c);
  ASSERT_EQ(fake.fullCalls.size(), 1u);
  std::string ssh = "ssh -i " + t.file("root/ssh/backup_rsync") +
                    " -p 2200 -o BatchMode=yes -o ConnectTimeout=15 -o ServerAliveInterval=30 "
                    "-o ServerAliveCountMax=4 -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                    t.file("root/ssh/known_hosts");
  EXPECT_EQ(fake.fullCalls[0].args,
            (std::vector<std::string>{"-az", "--delete", "--timeout=300", "--info=progress2",
                                      "--exclude=/.unfinished-*", "-e", ssh, "--", t.file("root/backup") + "/",
                                      "copy@backup.example.org:/srv/copies/tavrion-backups/"}));
  EXPECT_GT(fake.fullCalls[0].timeout.count(), 0);
  // Nothing moved for rsync's own time-out ends the run, rsync's children
  // with it; a run killed takes rsync along.
  EXPECT_EQ(fake.fullCalls[0].quiet, std::chrono::seconds(300));
  EXPECT_TRUE(fake.fullCalls[0].endsWithUs);

  fake.onStderr("rsync", "", "rsync: connection unexpectedly closed\n", 255);
  try {
    r.Sync(c);
    ADD_FAILURE() << "no failure";
  } catch (const backupremote::Error& e) {
    EXPECT_STREQ(e.what(), "rsync: exit status 255: rsync: connection unexpectedly closed");
  }
}

std::string syncFailure(const backupremote::Remote& r, const Config& c) {
  try {
    r.Sync(c);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Sync, MirrorsOverTheTestsOwnSshd) {
  TempDir t;
  Sshd sshd(t);
  sshd.start();
  backupremote::Remote r(pathsIn(t));
  Config c{"localhost", sshd.port(), "root", t.file("remote/")};
  t.write("root/backup/tavrion-20250101-031500.sql.gz", "one");
  t.write("root/backup/tavrion-20250102-031500.sql.gz", "two");
  fs::permissions(t.file("root/backup/tavrion-20250101-031500.sql.gz"), fs::perms(0600));
  fs::create_directories(t.file("remote"));
  std::string key = r.EnsureKey();

  // The key is not installed there yet: batch mode fails instead of asking.
  auto started = std::chrono::steady_clock::now();
  std::string why = syncFailure(r, c);
  EXPECT_EQ(why.rfind("rsync: exit status ", 0), 0u) << why;
  EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  sshd.authorize(key);
  EXPECT_EQ(syncFailure(r, c), "");
  std::string mirror = t.file("remote/tavrion-backups/");
  EXPECT_EQ(ReadFile(mirror + "tavrion-20250102-031500.sql.gz"), "two");
  EXPECT_EQ(fs::status(mirror + "tavrion-20250101-031500.sql.gz").permissions(), fs::perms(0600));
  EXPECT_NE(ReadFile(t.file("root/ssh/known_hosts")).find("ssh-ed25519"), std::string::npos);

  // What the rotation removed here goes there too.
  fs::remove(t.file("root/backup/tavrion-20250101-031500.sql.gz"));
  t.write("root/backup/tavrion-20250103-031500.sql.gz", "three");
  EXPECT_EQ(syncFailure(r, c), "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mirror)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tavrion-20250102-031500.sql.gz", "tavrion-20250103-031500.sql.gz"}));

  // Another machine answering at the recorded name is refused.
  sshd.stop();
  sshd.changeHostKey();
  sshd.start();
  t.write("root/backup/tavrion-20250104-031500.sql.gz", "four");
  why = syncFailure(r, c);
  EXPECT_NE(why.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(mirror + "tavrion-20250104-031500.sql.gz"));
}

// A remote that takes the login and then never answers rsync (its key
// runs a long sleep instead) ends the run by rsync's own time-out, not the
// run's deadline of hours; while that run is going a second one is
// refused at once, and once it is over the next run copies.
TEST(Sync, AStalledRemoteEndsTheRunAndOneRunGoesAtATime) {
  TempDir t;
  Sshd sshd(t);
  sshd.start();
  t.write("root/backup/tavrion-20250101-031500.sql.gz", "one");
  fs::create_directories(t.file("remote"));
  std::promise<void> started;
  std::atomic<int> rsyncs{0};
  // Tells when rsync starts (the run holds its lock by then); no run is
  // given more than two minutes, so that one left to the deadline fails
  // here instead of holding the test for hours.
  proc::Runner runner = [&](const proc::Call& call) {
    proc::Call c = call;
    if (c.program == "rsync") {
      if (rsyncs++ == 0) started.set_value();
      c.timeout = std::min<std::chrono::milliseconds>(c.timeout, std::chrono::minutes(2));
    }
    return proc::RunHost(c);
  };
  backupremote::Remote r(pathsIn(t), runner, {std::chrono::seconds(2), std::chrono::seconds(1), 2});
  std::string key = r.EnsureKey();
  sshd.authorize("command=\"sleep 600\" " + key);
  Config c{"localhost", sshd.port(), "root", t.file("remote/")};

  auto begun = std::chrono::steady_clock::now();
  std::string stalled;
  std::thread first([&] { stalled = syncFailure(r, c); });
  started.get_future().wait();
  try {
    r.Sync(c);
    ADD_FAILURE() << "a second run went at the same time";
  } catch (const backupremote::Error& e) {
    EXPECT_EQ(e.kind, backupremote::Kind::Busy);
    EXPECT_STREQ(e.what(), "another remote copy is running, try again in a moment");
  }
  EXPECT_EQ(rsyncs, 1);
  first.join();
  // rsync's own time-out or the run's watch of its progress, whichever
  // comes first: both are two seconds here.
  bool rsyncTimeout = stalled.rfind("rsync: exit status 30: ", 0) == 0 &&
                      stalled.find("timeout in data send/receive") != std::string::npos;
  EXPECT_TRUE(rsyncTimeout || stalled.rfind("rsync: nothing moved for 2 s, the copy was stopped: ", 0) == 0)
      << stalled;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60 * testing_support::Slowdown));

  // The lock is free again. (With the time-outs a run has in use: on a
  // loaded machine a healthy first copy may be silent for two seconds.)
  sshd.authorize(key);
  EXPECT_EQ(syncFailure(backupremote::Remote(pathsIn(t)), c), "");
  EXPECT_EQ(ReadFile(t.file("remote/tavrion-backups/tavrion-20250101-031500.sql.gz")), "one");
}

pid_t parentOf(pid_t p) {
  std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string commandOf(pid_t p) {
  std::string cmd = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

// The processes below `root` whose command line begins with `prefix`.
std::vector<pid_t> descendantsRunning(pid_t root, const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t p = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (p <= 0 || commandOf(p).rfind(prefix, 0) != 0) continue;
    for (pid_t a = parentOf(p); a > 1; a = parentOf(a))
      if (a == root) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

// A remote whose rsync stops in the middle of the copy while its sshd goes
// on answering keep-alives: the receiver, which writes the file there, is
// stopped (SIGSTOP) and its twin goes on sending rsync's own keep-alives, so
// neither rsync's time-out nor ssh's ever comes, and the run used to wait
// for its deadline of hours with no word. The run watches the copy's
// progress itself: nothing moved for the bound ends it with a failure, ssh
// with it, and the next run is not kept busy.
TEST(Sync, ARemoteStoppedMidCopyEndsTheRunWithAFailure) {
  TempDir t;
  Sshd sshd(t);
  sshd.start();
  // Incompressible and large enough that the copy is still going when the
  // test stops the remote.
  const std::string name = "tavrion-20250101-031500.sql.gz";
  fs::create_directories(t.file("root/backup"));
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(t.file("root/backup/" + name), std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 128; i++) {
      random.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  std::string mirror = t.file("remote/tavrion-backups");
  fs::create_directories(mirror);
  // No run is given more than two minutes: one left to its deadline fails
  // here instead of holding the test for hours.
  proc::Runner runner = [&](const proc::Call& call) {
    proc::Call c = call;
    c.timeout = std::min<std::chrono::milliseconds>(c.timeout, std::chrono::minutes(2));
    return proc::RunHost(c);
  };
  backupremote::Remote r(pathsIn(t), runner, {std::chrono::seconds(3), std::chrono::seconds(1), 3});
  sshd.authorize(r.EnsureKey());
  Config c{"localhost", sshd.port(), "root", t.file("remote/")};

  std::string failure;
  std::thread first([&] { failure = syncFailure(r, c); });
  // The copy is under way once rsync's file there holds data.
  auto partial = [&] {
    for (const auto& e : fs::directory_iterator(mirror))
      if (e.path().filename().string().rfind("." + name + ".", 0) == 0 && fs::file_size(e.path()) > 0) return true;
    return false;
  };
  bool began = testing_support::waitFor(partial, std::chrono::seconds(60));
  std::vector<pid_t> stopped;
  for (pid_t p : descendantsRunning(sshd.pid(), "rsync --server"))
    if (began && commandOf(parentOf(p)).rfind("rsync --server", 0) == 0) stopped.push_back(p);
  for (pid_t p : stopped) ::kill(p, SIGSTOP);
  bool whole = fs::exists(mirror + "/" + name);
  first.join();
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  ASSERT_TRUE(began) << "the copy never began";
  ASSERT_EQ(stopped.size(), 1u) << "no receiver found";
  ASSERT_FALSE(whole) << "the copy ended before the remote was stopped";
  EXPECT_EQ(failure.rfind("rsync: nothing moved for 3 s, the copy was stopped: ", 0), 0u) << failure;
  // Nothing the run started is left: no ssh holding on to the stopped remote.
  EXPECT_TRUE(descendantsRunning(::getpid(), "ssh ").empty());

  // The next run goes (the lock went with the run) and copies.
  EXPECT_EQ(syncFailure(r, c), "");
  EXPECT_EQ(fs::file_size(mirror + "/" + name), fs::file_size(t.file("root/backup/" + name)));
}

}  // namespace
