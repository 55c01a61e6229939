#include <signal.h>

#include "cmd/tree.hpp"

int main(int argc, char** argv) {
  // A child that closes its input early, or a client that leaves before its
  // answer, fails the write instead of ending the run.
  ::signal(SIGPIPE, SIG_IGN);
  return cmd::Execute(argc, argv);
}
