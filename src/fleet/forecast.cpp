#include "fleet/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"
#include "rollup/rollup.hpp"

namespace fleet {

namespace {

constexpr double cleanupDrop = 5;
constexpr std::size_t minPoints = 12;
constexpr int64_t minSpan = 6 * 3600;
constexpr double minGrowth = 0.05;
constexpr double maxDays = 1825;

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

namespace {

// Servers read together by one statement of the forecast: each statement
// walks one range of a primary key per server, (server_id, day) or
// (server_id, at), which a join would not (it finds a server's rows by
// server_id alone and filters every one of them). Under the server's
// threshold (1000) at which it turns a list of values into a table, which
// would be joined the same way.
constexpr std::size_t serversPerRead = 500;

}  // namespace

std::map<std::string, std::vector<Point>> hourlyDisk(store::Db& db, const std::vector<std::string>& serverIDs) {
  std::map<std::string, std::vector<Point>> out;
  try {
    // The week starts at the database's own time, read once for every
    // statement. Its whole hours come from the roll-up, one row a day; the
    // hour it starts inside of holds only the points from that time on,
    // read from the points themselves. Sums arrive in their shortest exact
    // form, so every average is the double the database's AVG gives.
    std::optional<Time> from = db.QueryRow("SELECT UTC_TIMESTAMP() - INTERVAL 7 DAY")->OptTime(0);
    if (!from) throw store::DbError(0, "the database gave no current time");
    const Time whole = std::chrono::ceil<std::chrono::hours>(*from);
    const int64_t wholeT = std::chrono::duration_cast<std::chrono::seconds>(whole.time_since_epoch()).count();
    const Time firstDay = std::chrono::floor<std::chrono::days>(*from);
    for (std::size_t at = 0; at < serverIDs.size(); at += serversPerRead) {
      const std::size_t n = std::min(serversPerRead, serverIDs.size() - at);
      store::Params ids(serverIDs.begin() + static_cast<std::ptrdiff_t>(at),
                        serverIDs.begin() + static_cast<std::ptrdiff_t>(at + n));
      store::Params args = ids;
      args.emplace_back(firstDay);
      std::vector<Point>* last = nullptr;
      std::string lastID;
      for (const store::Row& r : db.Query("SELECT server_id, UNIX_TIMESTAMP(day), hours FROM server_disk_days "
                                          "WHERE server_id IN (" + store::Repeated("?", n) + ") AND day >= ?",
                                          args)) {
        // The rows of one server come together: look it up once for them.
        if (!last || *r.OptStr(0) != lastID) {
          lastID = r.Str(0);
          last = &out[lastID];
        }
        auto hours = rollup::parseHours(*r.OptStr(2));
        if (!hours) throw store::DbError(0, "unreadable hours of the disk roll-up of server " + lastID);
        const int64_t day = r.Int(1);
        for (const rollup::Hour& h : *hours) {
          const int64_t t = day + h.hour * 3600;
          if (t >= wholeT) last->push_back({t, h.sum / static_cast<double>(h.points)});
        }
      }
      if (*from < whole) {
        args = ids;
        args.emplace_back(*from);
        args.emplace_back(whole);
        for (const store::Row& r : db.Query("SELECT server_id, CAST(SUM(disk_pct) AS CHAR), COUNT(*) "
                                            "FROM server_metrics WHERE server_id IN (" + store::Repeated("?", n) +
                                                ") AND at >= ? AND at < ? GROUP BY server_id",
                                            args))
          out[r.Str(0)].push_back({wholeT - 3600, rollup::exactDouble(r.Str(1)) / static_cast<double>(r.Int(2))});
      }
    }
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  for (auto it = out.begin(); it != out.end();) {
    if (it->second.empty()) {
      it = out.erase(it);  // its day began before the week did
      continue;
    }
    std::sort(it->second.begin(), it->second.end(), [](const Point& a, const Point& b) { return a.T < b.T; });
    ++it;
  }
  return out;
}

Answer forecastFleet(store::Db& db, const Scope& scope, Time now) {
  struct Server {
    std::string id, name;
    std::optional<double> disk;
  };
  std::vector<Server> servers;
  try {
    for (const store::Row& r : db.Query("SELECT s.id, s.name, s.disk_pct FROM servers s "
                                        "WHERE s.enrolled_at IS NOT NULL AND " +
                                            scope.cond + " ORDER BY s.name",
                                        scope.args))
      servers.push_back({r.Str(0), r.Str(1), r.OptDouble(2)});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  std::vector<std::string> ids;
  for (const Server& s : servers) ids.push_back(s.id);
  std::map<std::string, std::vector<Point>> points = hourlyDisk(db, ids);
  struct Made {
    json item;
    std::optional<Forecast> f;
  };
  std::vector<Made> made;
  for (const Server& s : servers) {
    json item{{"server", s.name}, {"disk_pct", s.disk ? json(*s.disk) : json(nullptr)}, {"forecast", false}};
    auto it = points.find(s.id);
    std::optional<Forecast> f = it == points.end() ? std::nullopt : DiskForecast(it->second);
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
    server = db.QueryRow("SELECT s.id FROM servers s WHERE " + scope.cond + " AND s.name = BINARY ?", args);
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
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
    throw DbError("query_failed", e);
  }
  return items;
}

}  // namespace fleet
