#include "fleet/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"

namespace fleet {

namespace {

constexpr double cleanupDrop = 5;
constexpr std::size_t minPoints = 12;
constexpr int64_t minSpan = 6 * 3600;
constexpr double minGrowth = 0.05;
constexpr double maxDays = 1825;

AppError queryFailed(const std::exception& e) { return AppError("db_error", "query_failed", e.what()); }

}  // namespace

std::optional<Forecast> DiskForecast(const std::vector<Point>& points) {
  if (points.empty()) return std::nullopt;
  // A clean-up (files removed, a volume grown) starts a new trend: only the
  // points after the last one tell where the disk is heading.
  std::size_t start = 0;
  for (std::size_t i = 1; i < points.size(); ++i)
    if (points[i - 1].Disk - points[i].Disk >= cleanupDrop) start = i;
  const std::size_t count = points.size() - start;
  if (count < minPoints || points.back().T - points[start].T < minSpan) return std::nullopt;

  double n = static_cast<double>(count), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = start; i < points.size(); ++i) {
    double x = static_cast<double>(points[i].T - points[start].T) / 86400.0;
    double y = points[i].Disk;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  double d = n * sxx - sx * sx;
  if (d == 0) return std::nullopt;
  Forecast f;
  f.PerDay = (n * sxy - sx * sy) / d;
  f.Points = static_cast<int>(count);
  if (f.PerDay < minGrowth) return f;
  double days = (100 - points.back().Disk) / f.PerDay;
  if (days < 0) days = 0;  // already past full
  if (std::isnan(days) || std::isinf(days) || days > maxDays) return f;
  f.Filling = true;
  f.DaysToFull = days;
  return f;
}

double round2(double v) {
  double shifted = v * 100 + (v < 0 ? -0.5 : 0.5);
  return std::trunc(shifted) / 100;
}

Answer forecastFleet(store::Db& db, const Scope& scope, Time now) {
  struct Server {
    std::string id, name;
    std::optional<double> disk;
    std::vector<Point> points;
  };
  std::vector<Server> servers;
  std::map<std::string, std::size_t> byID;
  try {
    for (const store::Row& r : db.Query("SELECT s.id, s.name, s.disk_pct FROM servers s "
                                        "WHERE s.enrolled_at IS NOT NULL AND " +
                                            scope.cond + " ORDER BY s.name",
                                        scope.args)) {
      byID.emplace(r.Str(0), servers.size());
      servers.push_back({r.Str(0), r.Str(1), r.OptDouble(2), {}});
    }
    // The hourly averages of the week, read in one pass: walking the primary
    // key (server_id, at) from each server's first point of the window.
    for (const store::Row& r : db.Query(
             "SELECT m.server_id, FLOOR(UNIX_TIMESTAMP(m.at) / 3600) * 3600 AS h, AVG(m.disk_pct) "
             "FROM servers s JOIN server_metrics m ON m.server_id = s.id "
             "WHERE s.enrolled_at IS NOT NULL AND " +
                 scope.cond +
                 " AND m.at >= UTC_TIMESTAMP() - INTERVAL 7 DAY "
                 "GROUP BY m.server_id, h ORDER BY m.server_id, h",
             scope.args)) {
      auto it = byID.find(r.Str(0));
      if (it != byID.end()) servers[it->second].points.push_back({r.Int(1), r.Double(2)});
    }
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }

  struct Made {
    json item;
    std::optional<Forecast> f;
  };
  std::vector<Made> made;
  for (const Server& s : servers) {
    json item{{"server", s.name}, {"disk_pct", s.disk ? json(*s.disk) : json(nullptr)}, {"forecast", false}};
    std::optional<Forecast> f = DiskForecast(s.points);
    if (f) {
      item["forecast"] = true;
      item["per_day"] = round2(f->PerDay);
      item["filling"] = f->Filling;
      if (f->Filling) {
        item["days_to_full"] = round2(f->DaysToFull);
        auto ahead = std::chrono::microseconds(static_cast<int64_t>(f->DaysToFull * 86400e6));
        item["full_on"] = wallClockText(now + ahead).substr(0, 10);  // its date
      }
    }
    made.push_back({std::move(item), f});
  }
  std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
    bool fa = a.f && a.f->Filling, fb = b.f && b.f->Filling;
    if (fa != fb) return fa;
    return fa && a.f->DaysToFull < b.f->DaysToFull;
  });

  Answer out;
  for (Made& m : made) {
    if (!out.text.empty()) out.text += '\n';
    out.text += m.item["server"].get<std::string>() + "\t" +
                (m.item.contains("days_to_full") ? text::FormatG(m.item["days_to_full"].get<double>()) : "<nil>");
    out.items.push_back(std::move(m.item));
  }
  return out;
}

int64_t bucketSeconds(int64_t hours) { return std::max<int64_t>(60, hours * 3600 / 120); }

std::vector<json> serverMetrics(store::Db& db, const std::string& name, int64_t hours, const Scope& scope) {
  std::optional<store::Row> server;
  store::Params args = scope.args;
  args.emplace_back(name);
  try {
    server = db.QueryRow("SELECT s.id FROM servers s WHERE " + scope.cond + " AND s.name = ?", args);
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }
  if (!server) throw NotFound("server_not_found", "no such server");
  const int64_t b = bucketSeconds(hours);
  std::vector<json> items;
  try {
    for (const store::Row& r :
         db.Query("SELECT FLOOR(UNIX_TIMESTAMP(at) / ?) * ? AS t, AVG(load1), AVG(mem_pct), AVG(disk_pct) "
                  "FROM server_metrics WHERE server_id = ? AND at >= UTC_TIMESTAMP() - INTERVAL ? HOUR "
                  "GROUP BY t ORDER BY t",
                  {b, b, server->Str(0), hours}))
      items.push_back(
          json{{"t", r.Int(0)}, {"load1", r.Double(1)}, {"mem_pct", r.Double(2)}, {"disk_pct", r.Double(3)}});
  } catch (const std::exception& e) {
    throw queryFailed(e);
  }
  return items;
}

}  // namespace fleet
