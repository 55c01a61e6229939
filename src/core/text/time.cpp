#include <cstdio>
#include <ctime>

#include "core/text/text.hpp"

namespace text {

std::string LocalRFC3339(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string DateTimeDigits(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second, char sep) {
  std::string out = "0000-00-00 00:00:00";
  out[10] = sep;
  auto put = [&out](std::size_t at, unsigned v, std::size_t width) {
    for (std::size_t i = width; i-- > 0; v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, hour, 2);
  put(14, minute, 2);
  put(17, second, 2);
  return out;
}

std::string RFC3339(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    return DateTimeDigits(static_cast<unsigned>(year), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
                          static_cast<unsigned>(hms.minutes().count()),
                          static_cast<unsigned>(hms.seconds().count()), 'T') +
           'Z';
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string RFC3339(std::chrono::sys_seconds t) { return RFC3339(Time(t)); }

std::string RFC3339(std::chrono::system_clock::time_point t) {
  return RFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace text
