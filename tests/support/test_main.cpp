// The entry of every test program: the programs' own mains set the signal
// dispositions, so the tests that stand in for them do the same.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A panel host where the product is installed keeps a running panel's files
// under /quillbar/tavrion (or /tavrion): host key, ports, recordings, logs,
// backups; and its scheduled tasks in /etc/cron.d, which `db migrate` run as
// root rewrites. This program and everything it starts see empty folders
// there instead, in a mount namespace of its own with a tmpfs over each that
// exists, so no test reads or writes the host's install root or cron
// tables. A host without them needs nothing. Done before any thread starts.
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
  if (!hideInstallRoot()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  leaveOutInnerSuites();
  int rc = RUN_ALL_TESTS();
  // A case that skipped (a peer or a kernel feature missing here) makes the
  // whole program a skip for CTest, never a pass; a failure stays a failure.
  if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return TAVRION_TEST_SKIP_CODE;
  return rc;
}
