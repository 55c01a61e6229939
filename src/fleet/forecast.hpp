// The metric points read back: one server's points averaged into chart
// buckets, and when each disk of the fleet will be full.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/servers.hpp"

namespace fleet {

// One sample of the disk fit: the start of an hour and the disk use there.
struct Point {
  int64_t T = 0;  // Unix seconds
  double Disk = 0;
};

struct Forecast {
  double PerDay = 0;      // fitted growth, percentage points a day
  double DaysToFull = 0;  // 0 when not filling
  bool Filling = false;
  int Points = 0;         // the points the fit used
};

// A least-squares line through the points since the last clean-up (a drop
// of 5 points or more). Nothing when fewer than 12 points or less than six
// hours remain, or when every point has the same time.
std::optional<Forecast> DiskForecast(const std::vector<Point>& points);

// Halves away from zero, at most two decimals.
double round2(double v);

struct Answer {
  std::vector<json> items;
  std::string text;
};

// The hourly disk averages of the last seven days of these servers, by
// server id, in time order; a server without points is absent.
std::map<std::string, std::vector<Point>> hourlyDisk(store::Db& db, const std::vector<std::string>& serverIDs);

// `fleet forecast`: every enrolled server in scope, the filling ones first
// by days to full, the others by name. `now` dates `full_on`.
Answer forecastFleet(store::Db& db, const Scope& scope, Time now);

// The chart bucket width for a window of `hours`: about 120 buckets, at
// least a minute each.
int64_t bucketSeconds(int64_t hours);

inline constexpr int64_t maxMetricHours = 168;

// `fleet metrics`: the buckets of one server in scope over the last `hours`
// (1 to 168, checked by the caller).
std::vector<json> serverMetrics(store::Db& db, const std::string& name, int64_t hours, const Scope& scope);

}  // namespace fleet
