// What the diagnostic report is made of: the report with its findings and
// sections, its rendering, the scrubber that removes secrets and replaces
// identifiers by stable aliases, and collectors that never fail towards
// their caller: a failure becomes text in the report.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/host.hpp"

namespace diag {

struct Finding {
  std::string Level, Title, Detail;
};
struct Section {
  std::string Title, Body;
};

class Scrubber {
 public:
  explicit Scrubber(bool mask) : Mask(mask) {}
  bool Mask;
  // Values shorter than 3 bytes (after trimming blanks) are dropped.
  void Add(std::string_view kind, const std::vector<std::string>& values);
  std::string alias(const std::string& kind, const std::string& value);
  std::string Apply(std::string_view text);

 private:
  struct Known {
    std::string value, kind;
  };
  std::vector<Known> known_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, int> counter_;
};
inline Scrubber NewScrubber(bool mask) { return Scrubber(mask); }

struct Report {
  std::string Product, Version;
  std::vector<Finding> Findings;
  std::vector<Section> Sections;
  void Add(std::string title, std::string body) { Sections.push_back({std::move(title), std::move(body)}); }
  void Find(std::string level, std::string title, std::string detail = "") {
    Findings.push_back({std::move(level), std::move(title), std::move(detail)});
  }
  int Count(std::string_view level) const;
  std::string Render(Scrubber& sc,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// Output and errors together, trailing line feeds removed; a failure ends
// the text with "(name: why)".
std::string Run(std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args,
                const proc::Runner& run = proc::RunHost);
// The last n lines, read from at most the last 256 KiB.
std::string Tail(const std::string& path, int n);

}  // namespace diag
