// The test's own release key for the program these tests build: read from
// the environment of the run, never built into the shipped program.
#include <cstdlib>

extern "C" const char* tavrionTestReleaseKey() { return std::getenv("TAVRION_TEST_RELEASE_KEY"); }
