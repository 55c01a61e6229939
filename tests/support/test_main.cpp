// The entry of every test program: the programs' own mains set the signal
// dispositions, so the tests that stand in for them do the same.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Every test program runs in a root of its own (tavrion-test-root): this
// host's under overlays whose changes go with the program, and a process
// namespace that ends whatever the program started when it ends. Started
// any other way (by hand, by a script), it starts itself again through the
// launcher, under the bound on its time CTest gives it
// (TAVRION_TEST_TIMEOUT).
void enterPrivateRoot(int argc, char** argv) {
  if (std::getenv("TAVRION_PRIVATE_ROOT")) return;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("/proc/self/exe");
    std::exit(1);
  }
  self[n] = '\0';
  std::vector<std::string> args{TAVRION_TEST_ROOT_PROGRAM, "--"};
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> a;
  for (auto& x : args) a.push_back(x.data());
  a.push_back(nullptr);
  ::execv(a[0], a.data());
  std::fprintf(stderr, "cannot run %s: %s\n", a[0], std::strerror(errno));
  std::exit(1);
}

// The case that runs, for a program ended past its bound (SIGTERM from
// the launcher): its name is said before the program goes.
char running[512];
std::time_t runningSince;

class NameTheRunningCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::snprintf(running, sizeof running, "%s.%s", t.test_suite_name(), t.name());
    runningSince = std::time(nullptr);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { running[0] = '\0'; }
};

void say(const char* s) { (void)!::write(2, s, std::strlen(s)); }

void onTerm(int sig) {
  // Only calls a signal handler may make.
  if (running[0]) {
    char secs[24];
    char* p = secs + sizeof secs;
    *--p = '\0';
    long n = static_cast<long>(std::time(nullptr) - runningSince);
    do *--p = static_cast<char>('0' + n % 10); while ((n /= 10) > 0 && p > secs);
    say("\nended by SIGTERM while running ");
    say(running);
    say(", ");
    say(p);
    say(" s into it\n");
  } else {
    say("\nended by SIGTERM between cases\n");
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A panel host where the product is installed keeps a running panel's files
// under /quillbar/tavrion (or /tavrion): host key, ports, recordings, logs,
// backups; and its scheduled tasks in /etc/cron.d, which `db migrate` run as
// root rewrites. The program's root has empty install roots and a copy of
// the host's /etc; this program and everything it starts see empty folders
// there too, in a mount namespace of its own with a tmpfs over each that
// exists, so that no test reads the host's install root or cron tables, nor
// finds what another program left there. Done before any thread starts.
bool hideInstallRoot() {
  bool entered = false;
  for (const char* dir : {"/quillbar", "/tavrion", "/etc/cron.d"}) {
    struct stat st;
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!entered &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      std::fprintf(stderr, "this host has %s, and a private mount namespace to hide it cannot be made: %s\n", dir,
                   std::strerror(errno));
      return false;
    }
    entered = true;
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      std::fprintf(stderr, "cannot hide %s under a tmpfs: %s\n", dir, std::strerror(errno));
      return false;
    }
  }
  return true;
}

// A suite whose name ends in "Inner" is the part of a case that the case
// runs again in a child of this program (in a namespace it made), naming it
// in --gtest_filter: a run without a filter leaves it out rather than list
// it as skipped.
void leaveOutInnerSuites() {
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, "*-*Inner.*");
}

}  // namespace

int main(int argc, char** argv) {
  enterPrivateRoot(argc, argv);
  if (!hideInstallRoot()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, onTerm);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new NameTheRunningCase);
  leaveOutInnerSuites();
  int rc = RUN_ALL_TESTS();
  // A case that skipped (a peer or a kernel feature missing here) makes the
  // whole program a skip for CTest, never a pass; a failure stays a failure.
  if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return TAVRION_TEST_SKIP_CODE;
  return rc;
}
