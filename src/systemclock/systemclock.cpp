#include "systemclock/systemclock.hpp"

#include <chrono>
#include <map>

#include "core/text/text.hpp"

namespace systemclock {

std::string Clock::run(const std::string& word, std::vector<std::string> args) const {
  proc::Call c;
  c.program = "timedatectl";
  c.args = std::move(args);
  c.timeout = std::chrono::seconds(30);
  c.cap = 4 << 20;
  proc::Ran r = run_(c);
  if (!r.ok()) throw Error("timedatectl " + word + ": " + r.error + ": " + std::string(text::TrimSpace(r.out)));
  return r.out;
}

Status Clock::Get() const {
  std::string out = run("show", {"show", "-p", "Timezone", "-p", "NTP", "-p", "NTPSynchronized", "-p", "TimeUSec"});
  std::map<std::string, std::string, std::less<>> props;
  for (auto line : text::SplitLines(text::TrimSpace(out))) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto get = [&](std::string_view k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  Status s;
  s.Timezone = get("Timezone");
  s.Time = get("TimeUSec");
  s.NTP = get("NTP") == "yes";
  s.NTPSynchronized = get("NTPSynchronized") == "yes";
  return s;
}

std::vector<std::string> Clock::Timezones() const {
  std::vector<std::string> out;
  std::string listed = run("list-timezones", {"list-timezones"});
  for (auto line : text::SplitLines(listed)) {
    auto t = text::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool Clock::ValidTimezone(std::string_view tz) const {
  for (const auto& z : Timezones())
    if (z == tz) return true;
  return false;
}

void Clock::SetTimezone(const std::string& tz) const { run("set-timezone", {"set-timezone", tz}); }
void Clock::SetNTP(bool enabled) const { run("set-ntp", {"set-ntp", enabled ? "true" : "false"}); }
void Clock::SetTime(const std::string& datetime) const { run("set-time", {"set-time", datetime}); }

bool ValidDateTime(std::string_view s) {
  // \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))}, day{static_cast<unsigned>(num(8, 2))}};
  return ymd.ok() && num(11, 2) <= 23 && num(14, 2) <= 59 && num(17, 2) <= 59;
}

}  // namespace systemclock
