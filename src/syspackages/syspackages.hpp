// The system packages the panel stands on: installed and candidate
// versions, and the refresh of the package index. Nothing is installed.
#pragma once

#include <string>
#include <vector>

#include "core/proc/host.hpp"

namespace syspackages {

struct Package {
  std::string Name;
  std::string Installed;
  std::string Candidate;  // empty when there is none
  bool Upgradable = false;
};

// The watched entries of `server packages`, in order.
const std::vector<std::string>& systemPackagesShown();

// The installed packages the entries name, each once, in the order of the
// entries and of dpkg-query's output. Never fails: what cannot be read is
// left out.
std::vector<Package> Report(const std::vector<std::string>& watched, const proc::Runner& run = proc::RunHost);

// The version `apt-cache policy` would install; empty when none or unknown.
std::string candidate(const std::string& pkg, const proc::Runner& run = proc::RunHost);

// `apt-get update -q` within 180 s; throws std::runtime_error
// ("apt-get update: <error>: <output>").
void Refresh(const proc::Runner& run = proc::RunHost);

}  // namespace syspackages
