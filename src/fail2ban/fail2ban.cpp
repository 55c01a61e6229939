#include "fail2ban/fail2ban.hpp"

#include "core/proc/host.hpp"

#include <re2/re2.h>

#include <ctime>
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
  std::tm tm{};
  char tail = 0;
  if (std::sscanf(end.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &tail) == 6) {
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t != static_cast<std::time_t>(-1)) b.UnbanAt = std::chrono::system_clock::from_time_t(t);
  }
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

void Sync(store::Db& db, const Host& h) {
  std::string text = renderOverrides(db);
  hostfile::ReplaceWithMode(h.OverridesPath, text, 0644);
}

void ApplyOverride(const std::string& jail, const Host& h) { client(h, {"reload", "--restart", jail}); }

}  // namespace fail2ban
