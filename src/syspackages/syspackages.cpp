#include "syspackages/syspackages.hpp"

#include <chrono>
#include <set>

#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace syspackages {

namespace {

const RE2& patternRe() {
  static const RE2 re("^[a-z0-9][a-z0-9+.*\\[\\]-]*$");
  return re;
}
const RE2& nameRe() {
  static const RE2 re("^[a-z0-9][a-z0-9+.-]*$");
  return re;
}


proc::Ran query(const proc::Runner& run, std::string program, std::vector<std::string> args) {
  proc::Call c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.withStderr = false;
  c.timeout = std::chrono::seconds(60);
  c.cap = 4 << 20;
  return run(c);
}

}  // namespace

const std::vector<std::string>& systemPackagesShown() {
  static const std::vector<std::string> list = {"nginx",   "php[0-9]*-fpm", "mariadb-server", "openssh-server", "fail2ban",
                                                "openssl", "libc6",         "systemd",        "curl"};
  return list;
}

std::string candidate(const std::string& pkg, const proc::Runner& run) {
  proc::Ran r = query(run, "apt-cache", {"policy", pkg});
  if (!r.ok()) return "";
  for (auto line : text::SplitLines(r.out)) {
    auto t = text::TrimSpace(line);
    if (t.rfind("Candidate:", 0) != 0) continue;
    auto v = text::TrimSpace(t.substr(10));
    return v == "(none)" ? "" : std::string(v);
  }
  return "";
}

std::vector<Package> Report(const std::vector<std::string>& watched, const proc::Runner& run) {
  std::set<std::string> seen;
  std::vector<Package> out;
  for (const auto& entry : watched) {
    if (!patterns::Matches(patternRe(), entry)) continue;
    proc::Ran r = query(run, "dpkg-query", {"-W", "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n", entry});
    if (!r.ok() && r.out.empty()) continue;
    for (auto raw : text::SplitLines(r.out)) {
      auto line = text::TrimSpace(raw);
      std::vector<std::string_view> parts;
      while (parts.size() < 2) {
        auto bar = line.find('|');
        if (bar == std::string_view::npos) break;
        parts.push_back(line.substr(0, bar));
        line.remove_prefix(bar + 1);
      }
      parts.push_back(line);
      if (parts.size() != 3 || text::TrimSpace(parts[1]).rfind("ii", 0) != 0) continue;
      std::string version(text::TrimSpace(parts[2]));
      std::string name(parts[0].substr(0, parts[0].find(':')));
      if (!patterns::Matches(nameRe(), name) || version.empty() || seen.count(name)) continue;
      seen.insert(name);
      Package p{name, version, candidate(name, run), false};
      p.Upgradable = !p.Candidate.empty() && p.Candidate != p.Installed;
      out.push_back(std::move(p));
    }
  }
  return out;
}

void Refresh(const proc::Runner& run) {
  proc::Call c;
  c.program = "apt-get";
  c.args = {"update", "-q"};
  c.timeout = std::chrono::seconds(180);
  c.cap = 4 << 20;
  proc::Ran r = run(c);
  if (!r.ok()) throw std::runtime_error("apt-get update: " + r.error + ": " + std::string(text::TrimSpace(r.out)));
}

}  // namespace syspackages
