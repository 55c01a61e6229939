// The cron file as Debian's cron reads it. Cron runs in private mount
// namespaces where /etc/cron.d holds only the test's files, /etc/crontab and
// the users' crontabs are empty and /dev/log is a socket of the test, which
// reads cron's verdict on each file from it. No task runs: the program every
// line names is hidden under an empty folder, and cron is ended as soon as
// it has read its files.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "panelcron/panelcron.hpp"
#include "child_process.hpp"
#include "schedules.hpp"
#include "support.hpp"

namespace cron_peer_test {

using testing_support::TempDir;
using SteadyClock = std::chrono::steady_clock;

const char* cronProgram = "/usr/sbin/cron";

// The socket of the test that cron's messages reach, closed at the end.
struct LogSocket {
  int fd = -1;
  explicit LogSocket(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LogSocket() {
    if (fd >= 0) ::close(fd);
  }
};

struct Verdict {
  bool ran = false;     // cron read its files
  std::string log;      // everything it logged
  std::string trouble;  // why it could not run here
};

// Runs cron on the files of `d`'s folder cron.d and gives what it logged up
// to the end of its reading (the line before it would start @reboot tasks).
Verdict readByCron(const TempDir& d) {
  Verdict v;
  std::filesystem::create_directories(d.file("hostdev"));
  d.write("crontab", "");
  LogSocket log(d.file("log"));
  if (log.fd < 0) {
    v.trouble = "no socket for cron's log";
    return v;
  }
  static const char* script =
      "set -e\n"
      "d=$1\n"
      "mount --bind /dev \"$d/hostdev\"\n"
      "mount -t tmpfs -o mode=0755 tmpfs /dev\n"
      "for n in null zero full random urandom tty; do : > /dev/$n; mount --bind \"$d/hostdev/$n\" /dev/$n; done\n"
      ": > /dev/log\n"
      "mount --bind \"$d/log\" /dev/log\n"
      "mount -t tmpfs tmpfs /run\n"
      "mount --bind \"$d/cron.d\" /etc/cron.d\n"
      "mount --bind \"$d/crontab\" /etc/crontab\n"
      "mkdir -p /var/spool/cron/crontabs\n"
      "mount -t tmpfs tmpfs /var/spool/cron/crontabs\n"
      "mount -t tmpfs -o ro tmpfs /usr/local/bin\n"
      "for r in /quillbar /tavrion; do if [ -d $r ]; then mount -t tmpfs tmpfs $r; fi; done\n"
      "exec \"$2\" -f -L 15\n";
  auto cron = testing_support::ChildProcess::Spawn(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh", d.path(), cronProgram},
      d.file("cron.out"));
  const std::string done = "(CRON) INFO (Running @reboot jobs)";
  auto until = SteadyClock::now() + std::chrono::seconds(30 * testing_support::Slowdown);
  while (v.log.find(done) == std::string::npos && SteadyClock::now() < until) {
    pollfd p{log.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[8192];
      ssize_t n = ::recv(log.fd, buf, sizeof buf, 0);
      if (n > 0) v.log.append(buf, static_cast<std::size_t>(n)).push_back('\n');
      continue;
    }
    if (!cron.alive()) break;
  }
  v.ran = v.log.find(done) != std::string::npos;
  if (!v.ran) v.trouble = "cron did not read its files: " + testing_support::ReadFile(d.file("cron.out")) + v.log;
  return v;
}

const std::string logDir = "/nowhere/logs";

// A task's line as Render writes it, whatever the rule says of the schedule.
std::string taskFile(const std::string& schedule) {
  return panelcron::Render({}, logDir) + schedule + " root " + std::string(panelcron::Binary) +
         " fleet report >>" + logDir + "/panel-cron-x.log 2>&1\n";
}

TEST(PanelCronPeer, CronReadsWhatTheRuleKeepsAndRefusesTheRest) {
  if (::geteuid() != 0 || ::access(cronProgram, X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root, Debian's cron and unshare";
  TempDir d;
  std::filesystem::create_directories(d.file("cron.d"));
  const auto& cases = panelcron_test::ScheduleCases();
  // One file per schedule (cron names the file it refuses), and the whole
  // file that Sync writes for the defaults and every schedule kept.
  std::vector<panelcron::Job> kept = panelcron::Defaults();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].cron == panelcron_test::Cron::notALine) continue;
    std::string text = taskFile(cases[i].schedule);
    if (panelcron::ValidSchedule(cases[i].schedule)) {
      ASSERT_EQ(panelcron::Render({{"x", cases[i].schedule, "fleet report", ""}}, logDir), text);
      kept.push_back({"kept-" + std::to_string(i), cases[i].schedule, "fleet report", ""});
    }
    d.write("cron.d/t" + std::to_string(i), text);
  }
  std::vector<std::string> skipped;
  d.write("cron.d/tavrion-panel", panelcron::Render(kept, logDir, &skipped));
  EXPECT_TRUE(skipped.empty());

  // A cron that never gets to the end of its reading judged nothing.
  Verdict v = readByCron(d);
  ASSERT_TRUE(v.ran) << v.trouble;
  EXPECT_EQ(v.log.find("(*system*tavrion-panel)"), std::string::npos) << v.log;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].cron == panelcron_test::Cron::notALine) continue;
    std::string name = "(*system*t" + std::to_string(i) + ")";
    bool refused = v.log.find(name + " ERROR (Syntax error") != std::string::npos;
    bool named = v.log.find(name) != std::string::npos;
    if (cases[i].cron == panelcron_test::Cron::refuses) {
      EXPECT_TRUE(refused) << cases[i].schedule << " was read by cron:\n" << v.log;
      EXPECT_FALSE(panelcron::ValidSchedule(cases[i].schedule)) << cases[i].schedule;
    } else {
      EXPECT_FALSE(named) << cases[i].schedule << " was not read by cron:\n" << v.log;
    }
  }
}

// A run ended between the cron file's write and its rename leaves the
// temporary beside it, the whole new file under a dotted name: cron never
// reads it as a task file (a file of bad lines under that name is never
// named in its log, while one under a plain name is refused there).
TEST(PanelCronPeer, CronNeverReadsAReplacementsTemporary) {
  if (::geteuid() != 0 || ::access(cronProgram, X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root, Debian's cron and unshare";
  TempDir d;
  std::filesystem::create_directories(d.file("cron.d"));
  const std::string temporary = ".tavrion-panel.tavrion-Ab12Cd";
  for (const std::string& name : {temporary, std::string("control")})
    d.write("cron.d/" + name, "not a cron line\n");
  Verdict v = readByCron(d);
  if (!v.ran) GTEST_SKIP() << v.trouble;
  EXPECT_NE(v.log.find("(*system*control) ERROR (Syntax error"), std::string::npos) << v.log;
  EXPECT_EQ(v.log.find(temporary), std::string::npos) << v.log;
}

}  // namespace cron_peer_test
