// One whole run of the program, timed; a failed run ends the benchmark.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"

namespace bench {

inline double TimedRun(const std::string& bin, const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv.push_back(bin);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::Run(s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok()) {
    std::string what;
    for (const std::string& a : args) what += a + " ";
    std::fprintf(stderr, "%sfailed: %s%s\n", what.c_str(), r.out.substr(0, 400).c_str(), r.err.c_str());
    std::exit(1);
  }
  return secs;
}

}  // namespace bench
