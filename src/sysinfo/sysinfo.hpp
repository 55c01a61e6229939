// The panel host's vitals: names and addresses, system, processor, clock,
// uptime, load, and the use of processor, memory and disk.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/host.hpp"

namespace sysinfo {

struct Info {
  std::string Hostname, IP, IPv6, OS, Kernel, Architecture, Platform, CPUModel;
  int CPUCores = 0;
  std::string ServerTime;
  int64_t UptimeSeconds = 0;
  double LoadAvg1 = 0, LoadAvg5 = 0, LoadAvg15 = 0;
  double CPUPercent = 0;
  uint64_t MemTotalBytes = 0, MemUsedBytes = 0;
  uint64_t DiskTotalBytes = 0, DiskUsedBytes = 0;
};

// One interface address as the system lists it.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  bool hasMask = false;
};

struct DiskUsage {
  uint64_t total = 0, used = 0;
};

// Everything Collect reads from the host; tests give a fake /proc tree and
// fake programs.
struct Host {
  std::string procRoot = "/proc";
  std::string osRelease = "/etc/os-release";
  std::string diskPath = "/";
  proc::Runner run = proc::RunHost;
  std::function<std::string()> hostname;
  std::function<std::vector<Address>()> addresses;
  std::function<std::string()> localTime;
  std::function<DiskUsage(const std::string& path)> disk;  // throws on failure
  std::function<void(std::chrono::milliseconds)> sleep;
  int cpuCores = 0;
};

// The real host.
Host DefaultHost();

struct Collected {
  Info info;
  std::string error;  // empty on success; the fields after the failing step stay zero
};
Collected Collect(const Host& host);

// Pieces of Collect, for the callers and tests that need one.
std::string primaryIPv4(const std::vector<Address>& list);
std::string primaryIPv6(const std::vector<Address>& list);

struct CPUStat {
  uint64_t idle = 0, total = 0;
};
CPUStat parseCPUStat(std::string_view procStat);  // throws std::runtime_error
// Busy share between two samples, 0 to 100; counters that went backwards
// or did not move give 0.
double cpuPercent(CPUStat a, CPUStat b);
// Total and used bytes from /proc/meminfo; throws std::runtime_error.
DiskUsage parseMemInfo(std::string_view meminfo);

}  // namespace sysinfo
