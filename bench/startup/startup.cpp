// Times whole runs of `tavrion version` against a trivial C++ program and
// prints the ratio. Usage: bench_startup [runs] [tavrion] [trivial]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int st;
  waitpid(pid, &st, 0);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

struct Stats {
  double median, mean;
};

Stats measure(const std::vector<std::string>& argv, int runs) {
  for (int i = 0; i < 20; ++i) runOnce(argv);  // warm the page cache
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(runOnce(argv));
  std::sort(t.begin(), t.end());
  double sum = 0;
  for (double x : t) sum += x;
  return {t[t.size() / 2], sum / t.size()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string tav = argc > 2 ? argv[2] : dir + "../../src/tavrion";
  std::string triv = argc > 3 ? argv[3] : dir + "bench_trivial";
  // Interleave so that a change of machine load hits both alike.
  Stats a = measure({tav, "version"}, runs);
  Stats b = measure({triv}, runs);
  Stats a2 = measure({tav, "version"}, runs);
  Stats b2 = measure({triv}, runs);
  double ta = std::min(a.median, a2.median), tb = std::min(b.median, b2.median);
  std::printf("runs per program:        %d (x2, interleaved)\n", runs);
  std::printf("tavrion version median:  %.0f us\n", ta);
  std::printf("trivial program median:  %.0f us\n", tb);
  std::printf("ratio:                   %.2fx\n", ta / tb);
  return 0;
}
