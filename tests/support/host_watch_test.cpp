// The host check (tests/support/host_watch.sh): a run that leaves a name in
// /tmp, a cgroup, a loop device, a mount and a process has each named and
// gone afterwards, while what other work on the machine makes meanwhile,
// of each kind, is neither named nor touched; a clean run passes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace host_watch_test {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;

std::string watcher() { return testing_support::SourceDir() + "/tests/support/host_watch.sh"; }

// A loop device attached over `file` through a node made in `dir` (the
// root's /dev has none), detached at the end whatever happened.
const char* attachLoop = R"py(
import fcntl, os, stat, subprocess, sys
dir, file = sys.argv[1], sys.argv[2]
os.mknod(dir + "/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
fd = os.open(dir + "/loop-control", os.O_RDWR)
n = fcntl.ioctl(fd, 0x4C82)  # LOOP_CTL_GET_FREE
major, minor = open("/sys/block/loop%d/dev" % n).read().split(":")
os.mknod(dir + "/loop", 0o600 | stat.S_IFBLK, os.makedev(int(major), int(minor)))
subprocess.run(["losetup", dir + "/loop", file], check=True)
print(n)
)py";

struct Loop {
  int n = -1;
  std::string node;
  ~Loop() {
    if (n < 0 || !std::filesystem::exists("/sys/block/loop" + std::to_string(n) + "/loop")) return;
    proc::Spec s;
    s.argv = {"/usr/sbin/losetup", "-d", node};
    s.timeout = 10s;
    proc::Run(s);
  }
};

std::string run(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.timeout = 30s;
  auto r = proc::Run(s);
  return r.out + r.err;
}

bool attached(int n) { return n >= 0 && std::filesystem::exists("/sys/block/loop" + std::to_string(n) + "/loop"); }

TEST(HostWatch, NamesWhatARunLeavesAndNothingElse) {
  for (const char* p : {"/usr/sbin/losetup", "/usr/bin/python3", "/usr/bin/unshare"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  if (!testing_support::CanLayOverlayOn("/root"))
    GTEST_SKIP() << "the watch's overlays cannot be laid in this root (the host's root file system is an overlay already)";
  const bool cgroups = ::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0;

  // A clean run passes, with the command's own status.
  proc::Spec clean;
  clean.argv = {watcher(), "true"};
  clean.timeout = 60s;
  auto r = proc::Run(clean);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the run left no process, mount, loop device"), std::string::npos) << r.out;
  clean.argv = {watcher(), "sh", "-c", "exit 3"};
  EXPECT_EQ(proc::Run(clean).exitCode, 3);

  // A run that leaves one of each, and tells when it has (on fd 3), then
  // holds until the other work is done (fd 4).
  const std::string plants = std::string(R"sh(
set -e
mkdir /tmp/tavrion-planted
: >/tmp/tavrion-planted-file
if [ -w /sys/fs/cgroup/pids/cgroup.procs ]; then mkdir /sys/fs/cgroup/pids/tavrion-planted; fi
mkdir /tmp/tavrion-planted-mount
mount -t tmpfs tmpfs /tmp/tavrion-planted-mount
truncate -s 1M /tmp/tavrion-planted.img
n=$(python3 -c ')sh") + attachLoop + R"sh(' /tmp/tavrion-planted /tmp/tavrion-planted.img)
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
echo "$n" >&3
read -r _ <&4
)sh";
  TempDir d;
  int told[2], go[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string log = d.file("watch.log");
  std::vector<std::string> argv = {"/bin/bash", watcher(), "/bin/sh", "-c", plants};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto watched = ChildProcess::Fork([&] {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::dup2(told[1], 3);
    ::dup2(go[0], 4);
    ::execv(cargv[0], cargv.data());
  });
  ::close(out);
  ::close(told[1]);
  ::close(go[0]);
  Loop planted;
  {
    char buf[32] = {};
    ssize_t n = ::read(told[0], buf, sizeof buf - 1);
    ::close(told[0]);
    ASSERT_GT(n, 0) << "the run did not plant:\n" << ReadFile(log);
    planted.n = std::atoi(buf);
    planted.node = d.file("planted-loop");
    const std::string dev = ReadFile("/sys/block/loop" + std::to_string(planted.n) + "/dev");
    ASSERT_EQ(::mknod(planted.node.c_str(), S_IFBLK | 0600,
                      makedev(std::stoi(dev), std::stoi(dev.substr(dev.find(':') + 1)))),
              0);
  }

  // Meanwhile, other work: a name in /tmp, a cgroup, a loop device, a
  // mount and a process, each of the kind the run left.
  TempDir other;
  const std::string otherCgroup = "/sys/fs/cgroup/pids/tavrion-other-" + testing_support::ProcessTag();
  if (cgroups) {
    ASSERT_EQ(::mkdir(otherCgroup.c_str(), 0755), 0);
  }
  run({"/usr/bin/truncate", "-s", "1M", other.file("other.img")});
  Loop otherLoop;
  {
    std::string n = run({"/usr/bin/python3", "-c", attachLoop, other.path(), other.file("other.img")});
    otherLoop.n = std::atoi(n.c_str());
    otherLoop.node = other.file("loop");
    ASSERT_TRUE(attached(otherLoop.n)) << n;
  }
  std::filesystem::create_directories(other.file("mount"));
  ASSERT_EQ(::mount("tmpfs", other.file("mount").c_str(), "tmpfs", 0, nullptr), 0);
  auto otherProcess = ChildProcess::Fork([] { ::execl("/bin/sleep", "sleep", "1001", static_cast<char*>(nullptr)); });
  (void)!::write(go[1], "\n", 1);
  ::close(go[1]);
  auto st = watched.waitFor(60s);
  ASSERT_TRUE(st.has_value()) << ReadFile(log);
  EXPECT_EQ(testing_support::ExitCode(*st), 1);
  const std::string said = ReadFile(log);

  // Each thing the run left is named, and gone.
  std::vector<std::string> named = {"  in /tmp   /tmp/tavrion-planted/ (2 entries: ",
                                    "  in /tmp   /tmp/tavrion-planted-file (regular empty file)\n",
                                    "  in /tmp   /tmp/tavrion-planted-mount/ (0 entries)\n",
                                    "  in /tmp   /tmp/tavrion-planted.img (regular file)\n",
                                    "  mount     /tmp/tavrion-planted-mount (tmpfs)\n",
                                    "  loop      /dev/loop" + std::to_string(planted.n) + " over /tmp/tavrion-planted.img\n",
                                    " sleep 1000 \n"};
  if (cgroups) named.push_back("  cgroup    pids:/tavrion-planted\n");
  for (const auto& n : named) EXPECT_NE(said.find(n), std::string::npos) << n << " not in:\n" << said;
  EXPECT_FALSE(attached(planted.n));

  // The other work's are neither named nor touched.
  for (const std::string& n : {other.path(), std::string("tavrion-other"), std::string("sleep 1001"),
                               "/dev/loop" + std::to_string(otherLoop.n) + " ", other.file("mount")})
    EXPECT_EQ(said.find(n), std::string::npos) << n << " named in:\n" << said;
  EXPECT_TRUE(attached(otherLoop.n));
  EXPECT_TRUE(otherProcess.alive());
  if (cgroups) {
    EXPECT_EQ(::rmdir(otherCgroup.c_str()), 0);
  }
  ::umount2(other.file("mount").c_str(), MNT_DETACH);
}

}  // namespace host_watch_test
