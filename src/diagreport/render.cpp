#include "diagreport/diagreport.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace diagreport {

int Report::Count(std::string_view level) const {
  return static_cast<int>(std::count_if(Findings.begin(), Findings.end(),
                                        [&](const Finding& f) { return f.Level == level; }));
}

std::string Report::Render(diag::Scrubber& sc, std::chrono::system_clock::time_point now) const {
  std::string o;
  o += "Quillbar diagnostic report (format 1)\n";
  o += "product: " + Product + " " + Version + "\n";
  o += "generated: " + text::RFC3339(now) + "\n";
  o += sc.Mask ? "privacy: secrets removed; domains, users, e-mails and IP addresses replaced by aliases (DOMAIN#1, IP#2...)\n"
               : "privacy: secrets removed; identifiers NOT masked (--raw)\n";
  o += "\n== Findings ==\n";
  if (Findings.empty()) o += "no anomaly detected by the automatic checks\n";
  for (const char* level : {"ERROR", "WARN", "INFO"})
    for (const auto& f : Findings) {
      if (f.Level != level) continue;
      o += "[" + f.Level + "] " + f.Title + "\n";
      if (!f.Detail.empty())
        for (auto line : text::SplitLines(f.Detail)) o += "        " + std::string(line) + "\n";
    }
  for (const auto& s : Sections) {
    o += "\n== " + s.Title + " ==\n" + s.Body;
    if (s.Body.empty() || s.Body.back() != '\n') o += "\n";
  }
  o += "\n== end of report ==\n";
  return sc.Apply(o);
}

}  // namespace diagreport
