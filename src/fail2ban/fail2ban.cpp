#include "fail2ban/fail2ban.hpp"

#include "core/proc/host.hpp"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "core/cut/cut.hpp"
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

namespace {

struct Override {
  std::string jail;
  std::optional<int64_t> values[3];  // in the order of thresholdOptions
};

std::vector<Override> overrideRows(store::Db& db) {
  std::vector<Override> out;
  for (const auto& r : db.Query("SELECT jail, maxretry, findtime, bantime FROM ipban_overrides ORDER BY jail")) {
    // The jail name comes from fail2ban's own list when a row is written;
    // a row that could break the file's syntax is left out.
    std::string jail = r.Str("jail");
    if (jail.empty() || jail.find_first_of("[]\r\n") != std::string::npos) continue;
    Override o{jail, {}};
    for (std::size_t i = 0; i < 3; ++i) o.values[i] = r.OptInt(thresholdOptions[i]);
    out.push_back(std::move(o));
  }
  return out;
}

std::string render(const std::vector<Override>& rows) {
  std::string out = overridesHeader;
  for (const auto& o : rows) {
    out += "\n[" + o.jail + "]\n";
    for (std::size_t i = 0; i < 3; ++i)
      if (o.values[i]) out += std::string(thresholdOptions[i]) + " = " + std::to_string(*o.values[i]) + "\n";
  }
  return out;
}

}  // namespace

std::string renderOverrides(store::Db& db) { return render(overrideRows(db)); }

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

// As Python's configparser reads it with fail2ban's settings: "#" and ";"
// open a comment line, ";" after a blank an inline comment; a line indented
// deeper than its option's continues its value; "=" or ":" ends a name,
// which is taken in lower case; a section's name is what stands between
// its line's first "[" and its last "]".
std::map<std::string, std::map<std::string, std::string>> readIni(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::map<std::string, std::string>* section = nullptr;
  std::string* value = nullptr;
  std::size_t indent = std::string::npos;
  for (std::string line : lines(std::string(text))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view trimmed = text::TrimSpace(line);
    if (!trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';')) continue;
    for (std::size_t at = line.find(';'); at != std::string::npos; at = line.find(';', at + 1))
      if (at > 0 && std::isspace(static_cast<unsigned char>(line[at - 1]))) {
        line.resize(at);
        break;
      }
    std::string_view v = text::TrimSpace(line);
    if (v.empty()) {
      indent = std::string::npos;
      continue;
    }
    std::size_t level = line.find_first_not_of(" \t\f\v");
    if (section && value && indent != std::string::npos && level > indent) {
      *value += "\n" + std::string(v);
      continue;
    }
    indent = level;
    value = nullptr;
    if (v.front() == '[') {
      if (auto close = v.rfind(']'); close != std::string_view::npos && close > 1) {
        section = &out[std::string(v.substr(1, close - 1))];
        continue;
      }
    }
    if (!section) continue;
    std::size_t delim = v.find_first_of("=:");
    if (delim == std::string_view::npos) continue;
    std::string name(text::TrimSpace(v.substr(0, delim)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty()) continue;
    value = &(*section)[name];
    *value = std::string(text::TrimSpace(v.substr(delim + 1)));
  }
  return out;
}

std::vector<std::string> jailFiles(const Host& h) {
  std::string base = hostfile::DirOf(hostfile::DirOf(h.OverridesPath));
  // Python's glob leaves out names that start with a dot: the temporary
  // files of our own writes among them.
  auto folder = [&](const char* suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base + "/jail.d", ec)) {
      std::string n = e.path().filename().string();
      if (n.size() > std::strlen(suffix) && n[0] != '.' && n.compare(n.size() - std::strlen(suffix), std::string::npos, suffix) == 0 &&
          e.is_regular_file(ec))
        names.push_back(base + "/jail.d/" + n);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> out;
  auto single = [&](const std::string& p) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) out.push_back(p);
  };
  single(base + "/jail.conf");
  for (auto& f : folder(".conf")) out.push_back(f);
  single(base + "/jail.local");
  for (auto& f : folder(".local")) out.push_back(f);
  return out;
}

namespace {

// For each section and option of fail2ban's jail files, the last file that
// sets it.
std::map<std::pair<std::string, std::string>, std::string> lastSetters(const Host& h) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& f : jailFiles(h)) {
    std::optional<std::string> text;
    try {
      text = hostfile::ReadIfExists(f);
    } catch (const std::exception&) {
      // One that cannot be read is one that fail2ban cannot read either.
    }
    if (!text) continue;
    for (const auto& [section, options] : readIni(*text))
      for (const auto& [option, value] : options) out[{section, option}] = f;
  }
  return out;
}

}  // namespace

std::string lastSetter(const std::string& jail, const std::string& option, const Host& h) {
  auto all = lastSetters(h);
  auto it = all.find({jail, option});
  return it == all.end() ? "" : it->second;
}

namespace {

std::set<std::string> owedReloads(const Host& h) {
  std::set<std::string> out;
  auto text = hostfile::ReadIfExists(h.ReloadsPath);
  if (!text) return out;
  for (const auto& l : lines(*text))
    if (!l.empty()) out.insert(l);
  return out;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace

void Sync(store::Db& db, const std::string& jail, const Host& h) {
  hostfile::Lock lock(h.LockPath);
  std::vector<Override> rows;
  std::set<std::string> owed;
  std::string text;
  try {
    rows = overrideRows(db);
    text = render(rows);
    if (h.BeforeWrite) h.BeforeWrite();
    std::string before = hostfile::ReadIfExists(h.OverridesPath).value_or("");
    owed = owedReloads(h);
    std::set<std::string> now = owed;
    for (auto& j : changedJails(before, text)) now.insert(j);
    if (!jail.empty()) now.insert(jail);
    if (now != owed) {
      hostfile::ReplaceWithMode(h.ReloadsPath, joined(now), 0600);
      owed = now;
      cut::Point("ipban.reloads_noted");
    }
    hostfile::ReplaceWithMode(h.OverridesPath, text, 0644);
    cut::Point("ipban.overrides_written");
  } catch (const std::exception& e) {
    throw SyncError(false, e.what());
  }
  try {
    std::vector<std::string> live = Jails(h);
    std::set<std::string> running(live.begin(), live.end());
    // A running jail whose value of an option the file sets is not the
    // file's, where no file read after ours sets it: a reload that some run
    // never made, or a restart of fail2ban from an older file.
    std::set<std::string> reload;
    auto setters = lastSetters(h);
    for (const auto& o : rows) {
      if (!running.count(o.jail) || owed.count(o.jail)) continue;
      for (std::size_t i = 0; i < 3; ++i) {
        auto setter = setters.find({o.jail, thresholdOptions[i]});
        if (!o.values[i] || setter == setters.end() || setter->second != h.OverridesPath) continue;
        if (getInt(h, o.jail, thresholdOptions[i]) != *o.values[i]) {
          reload.insert(o.jail);
          break;
        }
      }
    }
    // The jail asked for first; one that no longer runs reads the file
    // when it starts again.
    std::vector<std::string> order;
    if (!jail.empty()) order.push_back(jail);
    for (const auto& j : owed)
      if (j != jail && running.count(j)) order.push_back(j);
    for (const auto& j : reload)
      if (j != jail) order.push_back(j);
    for (const auto& j : order) {
      ApplyOverride(j, h);
      cut::Point("ipban.jail_reloaded");
    }
    if (!owed.empty()) {
      if (::unlink(h.ReloadsPath.c_str()) != 0 && errno != ENOENT)
        throw hostfile::errnoError("remove", h.ReloadsPath, errno);
      cut::Point("ipban.jails_in_line");
    }
  } catch (const std::exception& e) {
    throw SyncError(true, e.what());
  }
}

void ApplyOverride(const std::string& jail, const Host& h) { client(h, {"reload", "--restart", jail}); }

}  // namespace fail2ban
