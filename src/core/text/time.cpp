#include <cstdio>

#include "core/text/text.hpp"

namespace text {

std::string RFC3339(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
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
