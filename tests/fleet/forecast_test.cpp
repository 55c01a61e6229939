#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/text/text.hpp"
#include "fixture.hpp"
#include "fleet/forecast.hpp"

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
