#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/text/text.hpp"
#include "fixture.hpp"
#include "accounts/quota.hpp"
#include "fleet/agentapi.hpp"
#include "fleet/forecast.hpp"
#include "fleet/retention.hpp"
#include "rollup/rollup.hpp"
#include "rollup_check.hpp"

using namespace fleet_test;
using fleet::Point;

namespace {

// `n` points `step` seconds apart, the disk use of each from its day offset.
std::vector<Point> line(int n, int64_t step, const std::function<double(double)>& disk) {
  std::vector<Point> p;
  for (int i = 0; i < n; ++i) p.push_back({1'700'000'000 + i * step, disk(i * step / 86400.0)});
  return p;
}

std::vector<Point> join(std::vector<Point> a, const std::vector<Point>& b) {
  int64_t t = a.empty() ? 1'700'000'000 : a.back().T;
  for (const Point& p : b) a.push_back({t + 3600 + (p.T - b.front().T), p.Disk});
  return a;
}

}  // namespace

TEST(DiskForecast, TableOfPointSets) {
  auto rising = [](double x) { return 50 + x; };
  struct Case {
    const char* name;
    std::vector<Point> points;
    bool made;
    bool filling;
    std::optional<double> perDay;  // checked when given
    double daysToFull;  // checked when filling
    int used;
  } cases[] = {
      {"nothing", {}, false, false, 0, 0, 0},
      {"11 hourly points", line(11, 3600, rising), false, false, 0, 0, 0},
      {"12 points over 5h59m", line(12, 21540 / 11, rising), false, false, 0, 0, 0},
      {"13 points over 6h", line(13, 1800, rising), true, true, 1, 50 - 0.25, 13},
      {"flat week", line(168, 3600, [](double) { return 42; }), true, false, 0, 0, 168},
      {"0.049 a day", line(48, 3600, [](double x) { return 10 + 0.049 * x; }), true, false, 0.049, 0, 48},
      {"0.06 a day", line(48, 3600, [](double x) { return 10 + 0.06 * x; }), true, true, 0.06, (100 - 10 - 0.06 * 47 / 24.0) / 0.06, 48},
      {"over 1825 days", line(48, 3600, [](double x) { return 0.0525 * x; }), true, false, 0.0525, 0, 48},
      {"90% growing 1 a day", line(49, 3600, [](double x) { return 88 + x; }), true, true, 1, 10, 49},
      {"past full", line(24, 3600, [](double x) { return 101 + x; }), true, true, 1, 0, 24},
      // A drop of exactly 5 points restarts the fit: too few points after it.
      {"drop of 5", join(line(24, 3600, [](double) { return 80; }), line(6, 3600, [](double) { return 75; })),
       false, false, 0, 0, 0},
      // 4.9 does not: the fit runs over every point.
      {"drop of 4.9", join(line(24, 3600, [](double) { return 80; }), line(6, 3600, [](double) { return 75.1; })),
       true, false, std::nullopt, 0, 30},
      // After a clean-up only the points after the drop count.
      {"fit after the drop", join(line(24, 3600, [](double) { return 99; }), line(24, 3600, rising)), true, true, 1,
       50 - 23 / 24.0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fleet::DiskForecast(c.points);
    ASSERT_EQ(f.has_value(), c.made);
    if (!f) continue;
    EXPECT_EQ(f->Filling, c.filling);
    if (c.perDay) {
      EXPECT_NEAR(f->PerDay, *c.perDay, 1e-9);
    }
    EXPECT_NEAR(f->DaysToFull, c.filling ? c.daysToFull : 0, 1e-6);
    EXPECT_EQ(f->Points, c.used);
  }
}

TEST(DiskForecast, SpanOfSixHoursExactly) {
  std::vector<Point> p;
  for (int i = 0; i < 12; ++i) p.push_back({1000 + i * 1800, 50.0 + i});
  p.back().T = 1000 + 21599;
  EXPECT_FALSE(fleet::DiskForecast(p));
  p.back().T = 1000 + 21600;
  EXPECT_TRUE(fleet::DiskForecast(p));
}

TEST(DiskForecast, RoundingHalvesAwayFromZero) {
  EXPECT_EQ(fleet::round2(0.125), 0.13);
  EXPECT_EQ(fleet::round2(-0.125), -0.13);
  EXPECT_EQ(fleet::round2(0.004), 0);
  EXPECT_EQ(fleet::round2(10), 10);
  EXPECT_EQ(fleet::bucketSeconds(1), 60);
  EXPECT_EQ(fleet::bucketSeconds(24), 720);
  EXPECT_EQ(fleet::bucketSeconds(168), 5040);
}

namespace {

class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("forecast");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;

  void SetUp() override { db.Exec("DELETE FROM servers"); }

  void server(const std::string& id, const std::string& name, const char* tag = nullptr) {
    db.Exec("INSERT INTO servers (id, name, enrolled_at, disk_pct) VALUES (?, ?, UTC_TIMESTAMP(), 90)", {id, name});
    if (tag) db.Exec("INSERT INTO server_tags (server_id, tag) VALUES (?, ?)", {id, tag});
  }
  // One point an hour over the last `hours` hours, ending at 90% and growing
  // one point a day.
  void hourly(const std::string& id, int hours) {
    db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
            "SELECT ?, UTC_TIMESTAMP() - INTERVAL seq HOUR, 1, 50, 90 - seq / 24 FROM seq_0_to_200 WHERE seq < ?",
            {id, hours});
    testing_support::RecountRollup();
  }

  store::Db db = store::Open();
};
testing_support::TestDatabase* Metrics::db_ = nullptr;

}  // namespace

TEST_F(Metrics, ForecastOrderScopeAndTexts) {
  server("a", "zeta");
  server("b", "alpha", "prod");
  server("c", "beta", "prod");
  server("d", "gamma");
  db.Exec("INSERT INTO servers (id, name) VALUES ('e', 'pending1')");
  hourly("a", 48);
  hourly("b", 48);
  // Points older than the week do not count.
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT 'd', UTC_TIMESTAMP() - INTERVAL 8 DAY - INTERVAL seq HOUR, 1, 1, seq FROM seq_0_to_30");
  testing_support::RecountRollup();

  Answer f = Tavrion({"fleet", "forecast"});
  ASSERT_EQ(ErrorKey(f.env), "") << f.env;
  auto items = f.env["results"]["forecast"];
  ASSERT_EQ(items.size(), 4u) << items;
  EXPECT_EQ(items[0]["server"], "alpha");
  EXPECT_EQ(items[1]["server"], "zeta");
  EXPECT_EQ(items[2]["server"], "beta");
  EXPECT_EQ(items[3]["server"], "gamma");
  EXPECT_EQ(items[0]["days_to_full"], 10);
  EXPECT_EQ(items[0]["per_day"], 1);
  EXPECT_EQ(items[0]["filling"], true);
  EXPECT_EQ(items[0]["disk_pct"], 90);
  auto in10 = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(10);
  EXPECT_EQ(items[0]["full_on"], text::RFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(in10)).substr(0, 10));
  EXPECT_EQ(items[2], (json{{"server", "beta"}, {"disk_pct", 90}, {"forecast", false}}));

  auto text = RunTavrion({"fleet", "forecast"});
  EXPECT_EQ(text.out, "alpha\t10\nzeta\t10\nbeta\t<nil>\ngamma\t<nil>\n");

  Answer scoped = Tavrion({"fleet", "forecast", "--rbac-role=reader", "--rbac-scope=prod"});
  ASSERT_EQ(scoped.env["results"]["forecast"].size(), 2u);
  EXPECT_EQ(scoped.env["results"]["forecast"][0]["server"], "alpha");
}

TEST_F(Metrics, BucketsAndRefusals) {
  server("a", "web1", "prod");
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT 'a', UTC_TIMESTAMP() - INTERVAL seq * 30 SECOND, seq % 2, 40, 10 FROM seq_0_to_300");
  for (const char* h : {"--hours=0", "--hours=169"})
    EXPECT_EQ(ErrorKey(Tavrion({"fleet", "metrics", "--name=web1", h}).env), "invalid_hours") << h;
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "metrics", "--name=nope"}).env), "server_not_found");
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "metrics", "--name=web1", "--rbac-role=reader", "--rbac-scope=dev"}).env),
            "server_not_found");

  Answer m = Tavrion({"fleet", "metrics", "--name=web1", "--hours=1", "--rbac-role=reader", "--rbac-scope=prod"});
  ASSERT_EQ(ErrorKey(m.env), "") << m.env;
  auto pts = m.env["results"]["point"];
  ASSERT_GE(pts.size(), 60u);
  ASSERT_LE(pts.size(), 61u);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(pts[i]["t"].get<int64_t>() % 60, 0);
    if (i) {
      EXPECT_EQ(pts[i]["t"].get<int64_t>() - pts[i - 1]["t"].get<int64_t>(), 60);
    }
    EXPECT_EQ(pts[i]["mem_pct"], 40);
  }
  // Two points a minute, one of load 0 and one of load 1: the middle buckets average 0.5.
  EXPECT_EQ(pts[pts.size() / 2]["load1"], 0.5);
  Answer week = Tavrion({"fleet", "metrics", "--name=web1", "--hours=168"});
  // 150 minutes in 5040-second buckets: two or three, as the buckets fall.
  EXPECT_GE(week.env["results"]["point"].size(), 2u);
  EXPECT_LE(week.env["results"]["point"].size(), 3u);
}

namespace {

// The hourly averages of the week as the points themselves give them, read
// the long way: every point of the window, grouped.
std::map<std::string, std::vector<Point>> hourlyFromPoints(store::Db& db) {
  std::map<std::string, std::vector<Point>> out;
  for (const store::Row& r : db.Query("SELECT m.server_id, FLOOR(UNIX_TIMESTAMP(m.at) / 3600) * 3600 AS h, "
                                      "AVG(m.disk_pct) FROM servers s JOIN server_metrics m ON m.server_id = s.id "
                                      "WHERE s.enrolled_at IS NOT NULL AND m.at >= UTC_TIMESTAMP() - INTERVAL 7 DAY "
                                      "GROUP BY m.server_id, h ORDER BY m.server_id, h"))
    out[r.Str(0)].push_back({r.Int(1), r.Double(2)});
  return out;
}

class Rollup : public Metrics {
 protected:
  void SetUp() override {
    Metrics::SetUp();
    db.Exec("DELETE FROM accounts");
  }
  // One report of `token` at `at`, through the agents' handler.
  void report(const std::string& token, fleet::Time at, double disk) {
    fleet::AgentEnv env{"/nonexistent", [at] { return at; }, [](auto&&...) {}};
    fleet::AgentRequest req{token, "agent", "report", "192.0.2.4",
                            json{{"load1", 0.5}, {"mem_pct", 30}, {"disk_pct", disk}}};
    fleet::agentReport(db, req, env);
  }
  int64_t count(const std::string& sql, const store::Params& args) { return db.QueryRow(sql, args)->Int(0); }
};

}  // namespace

TEST_F(Rollup, ReportsKeepEachHour) {
  // The reports' own clock, at hours of yesterday and today that hold at
  // whatever hour the test runs: two hours of one day, then the last hour of
  // a day and the first of the next, each day in a row of its own.
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const fleet::Time today = std::chrono::floor<std::chrono::days>(store::Now());
  struct Case {
    const char* name;
    fleet::Time first;
    std::vector<std::vector<rollup::Hour>> days;  // each day's hours: hour, sum, points
  } cases[] = {
      {"within a day", today - hours(14), {{{10, double(41.3f) + double(42.7f) + double(40.9f), 3}, {11, 43.1f, 1}}}},
      {"across midnight", today - hours(1), {{{23, double(41.3f) + double(42.7f) + double(40.9f), 3}}, {{0, 43.1f, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM servers");
    std::string token = EnrolServer("roll1");
    std::string other = EnrolServer("roll2");
    std::string id = db.QueryRow("SELECT id FROM servers WHERE name = 'roll1'")->Str(0);
    const fleet::Time h = c.first;
    report(token, h + minutes(1), 41.3);
    report(token, h + minutes(59) + seconds(59), 42.7);  // the same hour
    report(token, h + minutes(59) + seconds(59), 99);    // the same second again: not a point
    report(token, h + minutes(60), 43.1);                // the next hour
    report(token, h + minutes(30), 40.9);                // late, into an hour already counted
    report(other, h + minutes(5), 12.5);
    EXPECT_EQ(testing_support::RollupDiff(db), "");
    std::vector<std::vector<rollup::Hour>> days;
    for (const store::Row& r : db.Query("SELECT hours FROM server_disk_days WHERE server_id = ? ORDER BY day", {id})) {
      auto hours = rollup::parseHours(r.Str(0));
      ASSERT_TRUE(hours) << r.Str(0);
      days.push_back(*hours);
    }
    ASSERT_EQ(days.size(), c.days.size());
    for (std::size_t d = 0; d < days.size(); ++d) {
      ASSERT_EQ(days[d].size(), c.days[d].size()) << d;
      for (std::size_t i = 0; i < days[d].size(); ++i) {
        EXPECT_EQ(days[d][i].hour, c.days[d][i].hour) << d << " " << i;
        EXPECT_EQ(days[d][i].points, c.days[d][i].points) << d << " " << i;
        EXPECT_EQ(days[d][i].sum, c.days[d][i].sum) << d << " " << i;
      }
    }

    // A deleted server takes its hours along; the other's stay.
    ASSERT_EQ(ErrorKey(Tavrion({"fleet", "delete", "--name=roll1"}).env), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_disk_days WHERE server_id = ?", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_disk_days", {}), 1);
    EXPECT_EQ(testing_support::RollupDiff(db), "");
  }
}

TEST_F(Rollup, PruneAndQuotaTrimKeepTheHoursOfWhatRemains) {
  db.Exec("DELETE FROM packages");
  db.Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('pk', 'tiny', 1)");
  db.Exec("INSERT INTO accounts (id, username, email, password, package_id, retention_days) VALUES "
          "('big', 'big', 'big@x', 'x', 'pk', 7), ('short', 'short', 's@x', 'x', NULL, 2)");
  db.Exec("INSERT INTO servers (id, name, account_id) VALUES ('d1', 'big.dev1', 'big'), ('d2', 'big.dev2', 'big'), "
          "('s1', 'short.dev1', 'short'), ('p1', 'panel1', NULL), ('p2', 'panel2', NULL)");
  // Points every 97 seconds over nine days, so each cut falls inside an
  // hour; the devices of the account over its quota get 30,000 points.
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_TIMESTAMP() - INTERVAL seq * 97 SECOND, 0, 0, 20 + MOD(seq, 17) * 0.37 "
          "FROM servers s JOIN seq_0_to_8015 WHERE s.id IN ('s1', 'p1')");
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_TIMESTAMP() - INTERVAL seq * 13 + LENGTH(s.id) SECOND, 0, 0, 50 + MOD(seq, 7) * 0.1 "
          "FROM servers s JOIN seq_0_to_14999 WHERE s.id IN ('d1', 'd2')");
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "VALUES ('p2', UTC_TIMESTAMP() - INTERVAL 8 DAY, 0, 0, 1)");
  testing_support::RecountRollup();
  ASSERT_EQ(testing_support::RollupDiff(db), "");

  fleet::Pruned p = fleet::pruneMetrics(db, store::Now(), [](store::Db& d, const std::string& id) {
    return accounts::purgeAccount(d, id, "/nonexistent");
  });
  EXPECT_GT(p.pruned, 0);
  EXPECT_GT(p.forQuota, 0);
  EXPECT_EQ(testing_support::RollupDiff(db), "");
  // The server whose every point went has no hour left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_disk_days WHERE server_id = 'p2'", {}), 0);
}

TEST_F(Rollup, ForecastReadsTheSameHoursAsThePoints) {
  // Four servers: growing, flat, cleaned up, and one whose first points lie
  // just before and after the start of the week; points at odd seconds, one
  // every 71 seconds over eight days.
  // The database's clock stands still for this connection, in the middle of
  // an hour, so that both reads see the same week.
  const int64_t frozen = std::chrono::duration_cast<std::chrono::hours>(
                             std::chrono::system_clock::now().time_since_epoch()).count() * 3600 - 1801;
  db.Exec("SET timestamp = ?", {frozen});
  const char* names[] = {"grow", "flat", "clean", "edge"};
  for (int i = 0; i < 4; ++i) server(std::string("f") + std::to_string(i), names[i]);
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_TIMESTAMP() - INTERVAL seq * 71 SECOND, 0, 0, CASE s.id "
          "WHEN 'f0' THEN 70 - seq * 71 / 86400 + MOD(seq, 5) * 0.013 "
          "WHEN 'f1' THEN 33.3 "
          "WHEN 'f2' THEN IF(seq < 2000, 60 + seq * 0.001, 90 - seq * 71 / 86400 * 0.5) "
          "ELSE 12.34 + seq * 71 / 86400 END "
          "FROM servers s JOIN seq_0_to_9734 WHERE s.id IN ('f0', 'f1', 'f2', 'f3')");
  db.Exec("DELETE FROM server_metrics WHERE server_id = 'f3' AND at > UTC_TIMESTAMP() - INTERVAL 7 DAY + INTERVAL 2 HOUR");
  testing_support::RecountRollup();

  auto want = hourlyFromPoints(db);
  std::vector<std::string> ids;
  for (const store::Row& r : db.Query("SELECT id FROM servers")) ids.push_back(r.Str(0));
  auto got = fleet::hourlyDisk(db, ids);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, points] : want) {
    SCOPED_TRACE(id);
    ASSERT_EQ(got[id].size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(got[id][i].T, points[i].T) << i;
      EXPECT_EQ(got[id][i].Disk, points[i].Disk) << i;  // the same double, not a near one
    }
  }
  // And so the same answers as a fit over the points themselves.
  auto answer = fleet::forecastFleet(db, fleet::Scope{}, store::Now());
  ASSERT_EQ(answer.items.size(), 4u);
  int made = 0;
  for (const json& item : answer.items) {
    std::string id = db.QueryRow("SELECT id FROM servers WHERE name = ?", {item["server"].get<std::string>()})->Str(0);
    auto fit = fleet::DiskForecast(want[id]);
    SCOPED_TRACE(item.dump());
    ASSERT_EQ(item["forecast"], fit.has_value());
    if (!fit) continue;
    ++made;
    EXPECT_EQ(item["per_day"], fleet::round2(fit->PerDay));
    EXPECT_EQ(item.value("days_to_full", 0.0), fit->Filling ? fleet::round2(fit->DaysToFull) : 0.0);
  }
  EXPECT_EQ(made, 3);  // the edge server has too short a span
  db.Exec("SET timestamp = DEFAULT");
}

TEST_F(Rollup, ForecastReadsEveryServerOfALargeFleet) {
  // More servers than one statement reads: each gets two points in the
  // hour the week starts in and one in each of the next two hours.
  db.Exec("INSERT INTO servers (id, name, enrolled_at) "
          "SELECT CONCAT('big-', LPAD(seq, 5, '0')), CONCAT('big', seq), UTC_TIMESTAMP() FROM seq_1_to_1201");
  const int64_t frozen = std::chrono::duration_cast<std::chrono::hours>(
                             std::chrono::system_clock::now().time_since_epoch()).count() * 3600 - 1801;
  db.Exec("SET timestamp = ?", {frozen});
  db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
          "SELECT s.id, UTC_TIMESTAMP() - INTERVAL 7 DAY + INTERVAL p.seq * 1000 SECOND, 0, 0, "
          "MOD(LENGTH(s.name) * 7 + p.seq, 13) * 1.1 "
          "FROM servers s JOIN seq_0_to_5 p WHERE s.id LIKE 'big-%'");
  testing_support::RecountRollup();
  std::vector<std::string> ids;
  for (const store::Row& r : db.Query("SELECT id FROM servers ORDER BY id")) ids.push_back(r.Str(0));
  auto got = fleet::hourlyDisk(db, ids);
  auto want = hourlyFromPoints(db);
  db.Exec("SET timestamp = DEFAULT");
  ASSERT_EQ(want.size(), 1201u);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, points] : want) {
    ASSERT_EQ(got[id].size(), points.size()) << id;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(got[id][i].T, points[i].T) << id << " " << i;
      EXPECT_EQ(got[id][i].Disk, points[i].Disk) << id << " " << i;
    }
  }
}
