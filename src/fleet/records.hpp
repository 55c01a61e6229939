// The records the agents send: enrolment, report and action result. The
// readers are strict about JSON types (a fraction where a whole number is
// due, a string where a number is due: unreadable) and lenient about
// absence (a missing key or null is zero, empty or absent).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.hpp"

namespace fleet {

using json = text::json;
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Control characters and DEL removed, invalid UTF-8 to U+FFFD, then cut to
// at most n bytes at a character boundary.
std::string text(std::string_view s, std::size_t n);

struct agentEnrolData {
  std::string code, hostname, os, kernel, product, agent_version;
};

struct certEntry {
  int64_t port = 0;
  std::string not_after;
  std::string subject, issuer;
  bool self_signed = false;
};

struct agentReportData {
  double load1 = 0;
  int64_t cpu_count = 0;
  double mem_pct = 0;
  double disk_pct = 0;
  int64_t uptime_s = 0;
  std::vector<std::string> failed_units;
  std::optional<int64_t> cert_days_left;
  std::optional<int64_t> cert_port;
  std::vector<certEntry> certs;
  std::vector<std::string> capabilities;
};

struct agentResultData {
  std::string id;
  bool ok = false;
  std::string message;
};

// `data` is the request's payload, null when the request had none. Each
// reader gives nullopt when the payload cannot be read as its record.
std::optional<agentEnrolData> readEnrol(const json* data);
std::optional<agentReportData> readReport(const json* data);
std::optional<agentResultData> readResult(const json* data);

// Whether every value of a readable report lies within its bounds.
bool inRange(const agentReportData& r);

// The failed units worth keeping: matching names, the first 10.
std::vector<std::string> keptUnits(const std::vector<std::string>& units);
// The known capability words, the first 4, repeats included.
std::vector<std::string> keptCapabilities(const std::vector<std::string>& words);
// The kept units joined by commas, cut at a name boundary to fit `max` bytes.
std::string joinUnits(const std::vector<std::string>& units, std::size_t max);

// An RFC 3339 date-time (fraction of a second allowed) as UTC.
std::optional<Time> parseRFC3339(std::string_view s);

}  // namespace fleet
