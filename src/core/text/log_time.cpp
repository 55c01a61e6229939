#include <ctime>

#include "core/text/text.hpp"

namespace text {

namespace {

using namespace std::chrono;

// Reads `n` digits at `i` into `v`; false when one is not a digit.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// ".123456" (one to nine digits) when there, as microseconds.
bool fraction(std::string_view s, std::size_t& i, microseconds& out) {
  out = microseconds(0);
  if (i >= s.size() || s[i] != '.') return true;
  std::size_t start = ++i;
  long long v = 0, scale = 1000000;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9) {
    scale /= 10;
    if (scale > 0) v += (s[i] - '0') * scale;
    ++i;
  }
  if (i == start) return false;
  out = microseconds(v);
  return true;
}

bool clockTime(int h, int m, int sec) { return h <= 23 && m <= 59 && sec <= 59; }

bool endsHere(std::string_view s, std::size_t i) { return i == s.size() || s[i] == ' ' || s[i] == '\t'; }

std::optional<LogTime> iso(std::string_view s) {
  std::size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, i, 4, y) || !expect(s, i, '-') || !digits(s, i, 2, mo) || !expect(s, i, '-') ||
      !digits(s, i, 2, d) || !expect(s, i, 'T') || !digits(s, i, 2, h) || !expect(s, i, ':') ||
      !digits(s, i, 2, mi) || !expect(s, i, ':') || !digits(s, i, 2, sec))
    return std::nullopt;
  microseconds frac;
  if (!fraction(s, i, frac) || i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i++] == '-' ? -1 : 1, oh, om;
    if (!digits(s, i, 2, oh)) return std::nullopt;
    if (i < s.size() && s[i] == ':') ++i;
    if (!digits(s, i, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || !clockTime(h, mi, sec) || !endsHere(s, i)) return std::nullopt;
  LogTime t;
  t.at = time_point_cast<system_clock::duration>(sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + frac -
                                                 seconds(offset));
  t.length = i;
  t.zoned = true;
  return t;
}

std::optional<LogTime> traditional(std::string_view s, system_clock::time_point now) {
  static constexpr std::string_view names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 4 || s[3] != ' ') return std::nullopt;
  std::size_t at = names.find(s.substr(0, 3));
  if (at == std::string_view::npos || at % 3 != 0) return std::nullopt;
  unsigned mo = static_cast<unsigned>(at / 3 + 1);
  std::size_t i = 4;
  int d, h, mi, sec;
  if (i < s.size() && s[i] == ' ') {
    ++i;
    if (!digits(s, i, 1, d)) return std::nullopt;
  } else if (!digits(s, i, 2, d)) {
    return std::nullopt;
  }
  if (!expect(s, i, ' ') || !digits(s, i, 2, h) || !expect(s, i, ':') || !digits(s, i, 2, mi) ||
      !expect(s, i, ':') || !digits(s, i, 2, sec))
    return std::nullopt;
  microseconds frac;
  if (!fraction(s, i, frac) || !endsHere(s, i) || !clockTime(h, mi, sec) || d < 1 || d > 31) return std::nullopt;
  std::time_t nowT = system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&nowT, &local);
  int thisYear = local.tm_year + 1900;
  // A 29 February takes the leap year before when this one and the last
  // are not.
  for (int y = thisYear; y > thisYear - 9; --y) {
    if (!year_month_day{year(y), month(mo), day(static_cast<unsigned>(d))}.ok()) continue;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = static_cast<int>(mo) - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    if (y == thisYear && t > nowT + 24 * 3600) continue;
    LogTime out;
    out.at = system_clock::from_time_t(t) + frac;
    out.length = i;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LogTime> ParseLogTime(std::string_view line, system_clock::time_point now) {
  if (!line.empty() && line[0] >= '0' && line[0] <= '9') return iso(line);
  return traditional(line, now);
}

}  // namespace text
