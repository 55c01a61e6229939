// The binary of the tests' releases: an ELF executable of this machine, as
// a real release carries, whose behaviour is a shell script that the test
// writes into it after the build (testing_support::releaseProgram). It runs
// `sh -c script tavrion args...`.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

// The marker, then room for the script: the test overwrites both.
__attribute__((used)) volatile char tavrionStubScript[16384] = "tavrion-release-stub-script:";

int main(int argc, char** argv) {
  static char script[sizeof tavrionStubScript + 1];
  for (std::size_t i = 0; i < sizeof tavrionStubScript; ++i) script[i] = tavrionStubScript[i];
  if (std::strncmp(script, "tavrion-release-stub-script:", 28) == 0) {
    std::fputs("release stub without a script\n", stderr);
    return 2;
  }
  static char* args[64];
  int n = 0;
  args[n++] = const_cast<char*>("/bin/sh");
  args[n++] = const_cast<char*>("-c");
  args[n++] = script;
  args[n++] = const_cast<char*>("tavrion");
  for (int i = 1; i < argc && n < 63; ++i) args[n++] = argv[i];
  args[n] = nullptr;
  ::execv("/bin/sh", args);
  std::perror("/bin/sh");
  return 127;
}
