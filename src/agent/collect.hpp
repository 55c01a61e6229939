// The report record: a snapshot of the server gathered once a minute.
// Collection never fails: what cannot be read is zero, empty or null.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/actions.hpp"
#include "agent/config.hpp"
#include "core/text/json.hpp"

namespace agent {

using SysTime = std::chrono::system_clock::time_point;

struct CertInfo {
  int port = 0;
  // In seconds: the system clock's nanoseconds end in 2262, and a
  // certificate that never expires ends in 9999.
  std::chrono::sys_seconds notAfter;
  std::string subject;
  std::string issuer;
  bool selfSigned = false;
};

struct Metrics {
  double load1 = 0;
  int cpu_count = 0;
  double mem_pct = 0;
  double disk_pct = 0;
  long long uptime_s = 0;
  std::vector<std::string> failed_units;
  std::optional<int> cert_days_left;
  std::optional<int> cert_port;
  std::vector<CertInfo> certs;  // written as null when empty
  std::vector<std::string> capabilities;
};

text::json toJSON(const Metrics& m);

// Where and how collection looks.
struct CollectOptions {
  Paths paths;
  int cpuCount = 0;
  std::string certHost = "127.0.0.1";
  std::vector<int> certPorts{443, 2031, 2083, 2304};
  std::chrono::milliseconds certTimeout{2000};
};

// The processors available to this process.
int availableCPUs();

Metrics Collect(const CollectOptions& o, const Executor& ex, SysTime now);

std::vector<std::string> failedUnits(const Executor& ex);
std::vector<CertInfo> CertList(const CollectOptions& o);

// The steps of Collect, each on its own input.
double round1(double v);
double memPct(const std::string& meminfo);
double diskPct(unsigned long long blocks, unsigned long long available);
// Whole days left, cut toward zero, held inside the range the panel
// accepts (-3650 to 36500).
int certDaysLeft(std::chrono::sys_seconds notAfter, SysTime now);
inline int certDaysLeft(SysTime notAfter, SysTime now) {
  return certDaysLeft(std::chrono::floor<std::chrono::seconds>(notAfter), now);
}
// The entry that expires first; the earlier one on equal times.
const CertInfo* soonest(const std::vector<CertInfo>& certs);

}  // namespace agent
