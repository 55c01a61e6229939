// The entry of every test program: the programs' own mains set the signal
// dispositions, so the tests that stand in for them do the same.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

// A suite whose name ends in "Inner" is the part of a case that the case
// runs again in a child of this program (in a namespace it made), naming it
// in --gtest_filter: a run without a filter leaves it out rather than list
// it as skipped.
void leaveOutInnerSuites() {
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, "*-*Inner.*");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  leaveOutInnerSuites();
  int rc = RUN_ALL_TESTS();
  // A case that skipped (a peer or a kernel feature missing here) makes the
  // whole program a skip for CTest, never a pass; a failure stays a failure.
  if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return TAVRION_TEST_SKIP_CODE;
  return rc;
}
