// Times whole runs of `tavrion version` against three floors, interleaved:
// a C program that prints one line and links only the C library, the same
// with the C++ runtime's iostream, and a program that links the libraries
// `tavrion` links (statically, with the same options) and does no work.
// Prints the medians of wall time and of page faults (the child's
// ru_minflt), and the ratios. What `tavrion` costs beyond the libraries'
// floor is our own code's. Another build of `tavrion` (an earlier one, say)
// may be given to run in the same rotation.
//
// Usage: bench_startup [runs] [tavrion] [other tavrion]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double micros;
  long faults;
};

Sample runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) {
    std::perror(a[0]);
    std::exit(1);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s did not end with status 0\n", a[0]);
    std::exit(1);
  }
  return {std::chrono::duration<double, std::micro>(t1 - t0).count(), ru.ru_minflt};
}

struct Program {
  const char* label;
  std::vector<std::string> argv;
  std::vector<double> micros;
  std::vector<long> faults;
};

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  if (runs < 1) runs = 1;
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string tav = argc > 2 ? argv[2] : dir + "../../src/tavrion";
  std::vector<Program> progs{
      {"tavrion version", {tav, "version"}, {}, {}},
      {"C floor (puts, C library only)", {dir + "bench_floor_c"}, {}, {}},
      {"iostream program", {dir + "bench_trivial"}, {}, {}},
      {"libraries' floor (no work)", {dir + "bench_libs_floor"}, {}, {}},
  };
  if (argc > 3) progs.push_back({"other tavrion version", {argv[3], "version"}, {}, {}});
  for (auto& p : progs)  // page cache and branch of the loader warm
    for (int i = 0; i < 20; ++i) runOnce(p.argv);
  // One run of each in turn, the order rotating, so that a change of the
  // machine's load hits every program alike.
  for (int i = 0; i < runs; ++i)
    for (std::size_t k = 0; k < progs.size(); ++k) {
      Program& p = progs[(i + k) % progs.size()];
      Sample s = runOnce(p.argv);
      p.micros.push_back(s.micros);
      p.faults.push_back(s.faults);
    }

  std::printf("runs per program: %d, interleaved\n\n", runs);
  std::printf("%-34s %10s %8s\n", "", "median us", "faults");
  for (const auto& p : progs)
    std::printf("%-34s %10.0f %8ld\n", p.label, median(p.micros), median(p.faults));
  double t = median(progs[0].micros), c = median(progs[1].micros), io = median(progs[2].micros),
         lib = median(progs[3].micros);
  long ft = median(progs[0].faults), flib = median(progs[3].faults);
  std::printf("\n");
  std::printf("tavrion / C floor:                  %.2fx\n", t / c);
  std::printf("tavrion / iostream program:         %.2fx\n", t / io);
  std::printf("libraries' floor / C floor:         %.2fx\n", lib / c);
  std::printf("tavrion / libraries' floor:         %.2fx\n", t / lib);
  std::printf("our own code beyond the libraries:  %.0f us, %ld faults\n", t - lib, ft - flib);
  if (progs.size() > 4) std::printf("tavrion / other tavrion:            %.2fx\n", t / median(progs[4].micros));
  return 0;
}
