// The test programs' root (tavrion-test-root) as a program sees it that
// forgets its own namespaces: it sets the host name, adds an nft table,
// writes a sysctl, binds a fixed port, calls a port of the host, makes a
// cgroup and leaves a process in it. Each is refused or lands in the
// root's own namespaces, and the host keeps none of it.
//
// "The host" is the namespace the launcher starts in: here namespaces of
// this test's own (host name, IPC, network), so that whatever got through
// changes only them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace root_test {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;

// What the program does, each step saying what came of it in $d/seen.
const char* plants = R"sh(
PATH=/usr/sbin:/usr/bin:/sbin:/bin
d=$1 hostport=$2 fixed=$3
say() { echo "$*" >>"$d/seen"; }
hostname tavrion-planted 2>/dev/null && say "host name $(hostname)"
nft add table inet tavrion_planted 2>/dev/null && say "nft $(nft list tables)"
if (echo 99 >/proc/sys/net/ipv4/ip_default_ttl) 2>/dev/null; then say "sysctl written"; else say "sysctl refused"; fi
if (exec 3<>"/dev/tcp/127.0.0.1/$hostport") 2>/dev/null; then say "host port reached"; else say "host port not reached"; fi
say "dev $(cd /dev && echo *)"
say "sys $(findmnt -n -o OPTIONS /sys | cut -d, -f1)"
say "proc/sys $(findmnt -n -o OPTIONS /proc/sys | cut -d, -f1)"
: >/dev/shm/tavrion-planted
if [ -n "${TAVRION_DB_PORT-}" ]; then
  say "database $(mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$TAVRION_DB_PORT" -u "$TAVRION_DB_USER" \
    --password="$TAVRION_DB_PASS" -N -e 'SELECT 6*7' 2>&1)"
fi
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
if [ -w /sys/fs/cgroup/pids/cgroup.procs ] && mkdir /sys/fs/cgroup/pids/tavrion-planted; then
  echo $! >/sys/fs/cgroup/pids/tavrion-planted/cgroup.procs && say "cgroup made"
fi
# A fixed port, held until the host has tried it.
python3 -c '
import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
open(sys.argv[2] + "/bound", "w").close()
end = time.monotonic() + 60
while not os.path.exists(sys.argv[2] + "/checked") and time.monotonic() < end:
    time.sleep(0.01)
' "$fixed" "$d" && say "fixed port bound"
)sh";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string run(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.timeout = 30s;
  auto r = proc::Run(s);
  return r.out + r.err;
}

std::string hostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The cgroups below this program's own (its launcher's), in the pids
// hierarchy its root shows.
std::vector<std::string> cgroupsHere() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup/pids", ec))
    if (e.is_directory()) out.push_back(e.path().filename());
  return out;
}

struct Host {
  std::string nameAfter, nftBefore, nftAfter, ttlBefore, ttlAfter, log, trouble;
  bool fixedFree = false;
  int status = -1;
};

// Runs the launcher over the plants from namespaces of this thread's own.
Host plantFromOwnNamespaces(const TempDir& d) {
  Host h;
  if (::unshare(CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWIPC) != 0) {
    h.trouble = std::string("namespaces for the host: ") + std::strerror(errno);
    return h;
  }
  run({"/usr/sbin/ip", "link", "set", "lo", "up"});
  ::sethostname("tavrion-host", 12);
  h.ttlBefore = ReadFile("/proc/sys/net/ipv4/ip_default_ttl");
  h.nftBefore = run({"/usr/sbin/nft", "list", "tables"});
  auto hostPort = testing_support::ListenOnLoopback();
  const int fixed = testing_support::FreeLoopbackPort();
  auto launcher = testing_support::ChildProcess::Spawn(
      {TAVRION_TEST_ROOT_PROGRAM, "--timeout=60", "--", "/bin/bash", "-c", plants, "bash", d.path(),
       std::to_string(hostPort.port()), std::to_string(fixed)},
      d.file("launcher.log"));
  if (testing_support::waitFor([&] { return std::filesystem::exists(d.file("bound")); }, 30s))
    h.fixedFree = canBind(fixed);
  d.write("checked", "");
  auto st = launcher.waitFor(90s);
  h.status = st ? testing_support::ExitCode(*st) : -1;
  ::close(hostPort.fd);
  h.nameAfter = hostName();
  h.nftAfter = run({"/usr/sbin/nft", "list", "tables"});
  h.ttlAfter = ReadFile("/proc/sys/net/ipv4/ip_default_ttl");
  h.log = ReadFile(d.file("launcher.log"));
  return h;
}

TEST(TestRoot, WhatAProgramForgetsStaysInItsRoot) {
  for (const char* p : {"/usr/sbin/nft", "/usr/bin/hostname", "/usr/bin/python3", "/usr/sbin/ip"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  if (!testing_support::CanLayOverlayOn("/"))
    GTEST_SKIP() << "a root cannot be laid inside this one (the host's root file system is an overlay already)";
  TempDir d;
  const bool cgroups = ::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0;
  const auto cgroupsBefore = cgroupsHere();
  Host h;
  std::thread([&] { h = plantFromOwnNamespaces(d); }).join();
  ASSERT_EQ(h.trouble, "");
  EXPECT_EQ(h.status, 0) << h.log;

  // Inside: refused, or the root's own.
  std::vector<std::string> want = {"host name tavrion-planted",
                                   "nft table inet tavrion_planted",
                                   "sysctl refused",
                                   "host port not reached",
                                   "dev fd full fuse null ptmx pts random shm stderr stdin stdout tty urandom zero",
                                   "sys ro",
                                   "proc/sys ro"};
  if (std::getenv("TAVRION_DB_PORT")) want.push_back("database 42");
  if (cgroups) want.push_back("cgroup made");
  want.push_back("fixed port bound");
  EXPECT_EQ(lines(ReadFile(d.file("seen"))), want) << h.log;

  // The host: as it was.
  EXPECT_EQ(h.nameAfter, "tavrion-host");
  EXPECT_EQ(h.nftAfter, h.nftBefore);
  EXPECT_EQ(h.ttlAfter, h.ttlBefore);
  EXPECT_TRUE(h.fixedFree) << "the root's fixed port was bound on the host's loopback";
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/tavrion-planted"));
  ::unlink("/dev/shm/tavrion-planted");
  // The process left behind was named and ended, and its cgroup removed.
  EXPECT_NE(h.log.find("left running by /bin/bash at its end, now ended:"), std::string::npos) << h.log;
  EXPECT_NE(h.log.find("sleep 1000"), std::string::npos) << h.log;
  EXPECT_EQ(cgroupsHere(), cgroupsBefore);
}

}  // namespace root_test
