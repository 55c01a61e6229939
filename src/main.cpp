#include <signal.h>

#include "cmd/tree.hpp"
#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"

int main(int argc, char** argv) {
  // A child that closes its input early, or a client that leaves before its
  // answer, fails the write instead of ending the run.
  ::signal(SIGPIPE, SIG_IGN);
  // A temporary file of a replacement left by a crash says it was ours.
  hostfile::SetTemporaryMark("tavrion");
  // The test build's named places to end a run at (nothing elsewhere).
  cut::Arm("TAVRION_CUT_AT");
  return cmd::Execute(argc, argv, true);
}
