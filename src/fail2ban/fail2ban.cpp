#include "fail2ban/fail2ban.hpp"

#include "core/proc/host.hpp"

#include <re2/re2.h>

#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace fail2ban {

namespace {

std::string client(const Host& h, const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv.push_back(proc::LookPathOr("fail2ban-client", "fail2ban-client"));
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.mergeStderr = true;
  s.timeout = std::chrono::seconds(60);
  proc::Result r;
  try {
    r = h.Run(s);
  } catch (const proc::StartError& e) {
    throw std::runtime_error(std::string(e.what()) + ": ");
  }
  if (!r.ok()) {
    std::string why = r.timedOut ? "timed out"
                      : r.signal ? "signal " + std::to_string(r.signal)
                                 : "exit status " + std::to_string(r.exitCode);
    throw std::runtime_error(why + ": " + r.out + r.err);
  }
  return r.out + r.err;
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    v.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return v;
}

int64_t getInt(const Host& h, const std::string& jail, const std::string& option) {
  std::string out = client(h, {"get", jail, option});
  std::string t(text::TrimSpace(out));
  try {
    std::size_t used = 0;
    long long v = std::stoll(t, &used, 10);
    if (used == t.size() && !t.empty() && t[0] != '+' && !std::isspace(static_cast<unsigned char>(t[0]))) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("unexpected " + option + " value for jail " + text::Quote(jail) + ": " + text::Quote(out));
}

}  // namespace

std::vector<std::string> Jails(const Host& h) {
  std::string out = client(h, {"status"});
  for (const auto& line : lines(out)) {
    auto at = line.find("Jail list:");
    if (at == std::string::npos) continue;
    std::string rest(text::TrimSpace(std::string_view(line).substr(at + 10)));
    std::vector<std::string> names;
    if (rest.empty()) return names;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = rest.find(',', start);
      names.emplace_back(text::TrimSpace(
          std::string_view(rest).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return names;
  }
  throw std::runtime_error("could not find \"Jail list:\" in fail2ban-client status output");
}

bool IsJail(const std::string& name, const Host& h) {
  try {
    for (const auto& j : Jails(h))
      if (j == name) return true;
  } catch (const std::exception&) {
  }
  return false;
}

void BanIP(const std::string& jail, const std::string& ip, const Host& h) { client(h, {"set", jail, "banip", ip}); }

void UnbanIP(const std::string& ip, const Host& h) { client(h, {"unban", ip}); }

namespace {

// "YYYY-MM-DD HH:MM:SS" in local time, every field in its range (the day
// one that its month has); nullopt otherwise. mktime alone would roll a
// month 13 or a day 45 over into another date.
std::optional<std::time_t> localEnd(std::string_view s) {
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  if (s.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '0' ? !digit : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4);
  tm.tm_mon = num(5, 2);
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  using namespace std::chrono;
  if (!year_month_day(year(tm.tm_year), month(static_cast<unsigned>(tm.tm_mon)),
                      day(static_cast<unsigned>(tm.tm_mday)))
           .ok() ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

}  // namespace

BannedIP parseBanLine(const std::string& line) {
  static const RE2 re("^(\\S+)\\s+\\S+ \\S+ \\+ (-?\\d+) = (\\S+ \\S+)$");
  BannedIP b;
  std::string ip, length, end;
  if (!RE2::FullMatch(line, re, &ip, &length, &end)) {
    b.IP = std::string(text::TrimSpace(line));
    return b;
  }
  b.IP = ip;
  if (length[0] == '-') {
    b.Permanent = true;
    return b;
  }
  if (auto t = localEnd(end)) b.UnbanAt = std::chrono::system_clock::from_time_t(*t);
  return b;
}

std::vector<BannedIP> BannedIPs(const std::string& jail, const Host& h) {
  std::string out = client(h, {"get", jail, "banip", "--with-time"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::vector<BannedIP> bans;
  if (out.empty()) return bans;
  for (const auto& line : lines(out))
    if (!text::TrimSpace(line).empty()) bans.push_back(parseBanLine(line));
  return bans;
}

Thresholds GetThresholds(const std::string& jail, const Host& h) {
  Thresholds t;
  t.maxretry = getInt(h, jail, "maxretry");
  t.findtime = getInt(h, jail, "findtime");
  t.bantime = getInt(h, jail, "bantime");
  return t;
}

std::string renderOverrides(store::Db& db) {
  std::string out = overridesHeader;
  for (const auto& r : db.Query("SELECT jail, maxretry, findtime, bantime FROM ipban_overrides ORDER BY jail")) {
    // The jail name comes from fail2ban's own list when a row is written;
    // a row that could break the file's syntax is left out.
    std::string jail = r.Str("jail");
    if (jail.empty() || jail.find_first_of("[]\r\n") != std::string::npos) continue;
    out += "\n[" + jail + "]\n";
    const char* names[] = {"maxretry", "findtime", "bantime"};
    for (std::size_t i = 0; i < 3; ++i)
      if (auto v = r.OptInt(names[i])) out += std::string(names[i]) + " = " + std::to_string(*v) + "\n";
  }
  return out;
}

namespace {

// Each jail's lines of an override file, by name.
std::map<std::string, std::string> settingsByJail(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string* jail = nullptr;
  for (const auto& line : lines(std::string(text))) {
    std::string_view l = text::TrimSpace(line);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') jail = &out[std::string(l.substr(1, l.size() - 2))];
    else if (jail && !l.empty() && l[0] != '#') *jail += std::string(l) + "\n";
  }
  return out;
}

}  // namespace

std::vector<std::string> changedJails(std::string_view before, std::string_view after) {
  auto was = settingsByJail(before), is = settingsByJail(after);
  std::set<std::string> changed;
  for (const auto& [jail, settings] : was)
    if (auto it = is.find(jail); it == is.end() || it->second != settings) changed.insert(jail);
  for (const auto& [jail, settings] : is)
    if (!was.count(jail)) changed.insert(jail);
  return {changed.begin(), changed.end()};
}

std::vector<std::string> Sync(store::Db& db, const Host& h) {
  hostfile::Lock lock(h.LockPath);
  std::string text = renderOverrides(db);
  if (h.BeforeWrite) h.BeforeWrite();
  std::string before = hostfile::ReadIfExists(h.OverridesPath).value_or("");
  hostfile::ReplaceWithMode(h.OverridesPath, text, 0644);
  return changedJails(before, text);
}

void ApplyOverride(const std::string& jail, const Host& h) { client(h, {"reload", "--restart", jail}); }

}  // namespace fail2ban
