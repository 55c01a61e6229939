#include <gtest/gtest.h>

#include "fixture.hpp"
#include "fleet/report.hpp"

using namespace fleet_test;
using namespace std::chrono;

namespace {

class Report : public NotifiedFleet<Report> {
 public:
  static constexpr const char* databaseName = "report";

 protected:
  void server(const std::string& id, std::optional<store::Time> enrolled, std::optional<store::Time> seen) {
    db.Exec("INSERT INTO servers (id, name, enrolled_at, last_seen_at) VALUES (?, ?, ?, ?)", {id, id, enrolled, seen});
  }
  std::string severity() {
    auto r = db.QueryRow("SELECT severity FROM notifications WHERE type = 'fleet_report' ORDER BY created_at DESC");
    return r ? r->Str(0) : "<none>";
  }
};

}  // namespace

TEST_F(Report, CountsAndSeverity) {
  json empty = fleet::sendFleetReport(db, now, "2026-12-01");
  EXPECT_EQ(empty, (json{{"alerts", 0}, {"key", "fleet-report:2026-12-01"}, {"offline", 0}, {"online", 0},
                         {"pending", 0}}));
  EXPECT_EQ(severity(), "info");

  db.Exec("DELETE FROM notifications");
  server("p", std::nullopt, std::nullopt);
  fleet::sendFleetReport(db, now, "2026-12-02");
  EXPECT_EQ(severity(), "info");

  server("on", now, now - seconds(180));
  server("off", now, now - seconds(181));
  server("never", now, std::nullopt);
  fleet::FleetCounts c = fleet::countFleet(db, now);
  EXPECT_EQ(c.online, 1);
  EXPECT_EQ(c.offline, 2);
  EXPECT_EQ(c.pending, 1);

  db.Exec("DELETE FROM servers WHERE id IN ('off', 'never')");
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity) VALUES ('a1', 'on', 'disk', 'warning')");
  db.Exec("DELETE FROM notifications");
  json r = fleet::sendFleetReport(db, now, "2026-12-03");
  EXPECT_EQ(r["alerts"], 1);
  EXPECT_EQ(r["online"], 1);
  EXPECT_EQ(severity(), "warning");
}

TEST_F(Report, OncePerLocalDay) {
  server("off", now, std::nullopt);
  auto first = RunTavrion({"fleet", "report"});
  EXPECT_EQ(first.out, "report sent\n");
  Answer second = Tavrion({"fleet", "report"});
  ASSERT_EQ(ErrorKey(second.env), "") << second.env;
  EXPECT_EQ(second.env["results"]["fleet"][0]["offline"], 1);
  EXPECT_EQ(second.env["results"]["fleet"][0]["key"].get<std::string>().rfind("fleet-report:", 0), 0u);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'fleet_report'")->Int(0), 1);
  EXPECT_EQ(severity(), "warning");
}
