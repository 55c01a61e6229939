#include <gtest/gtest.h>

#include "core/patterns/patterns.hpp"
#include "fleet/rules.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

using patterns::Matches;

TEST(FleetRulesTest, NamePatterns) {
  std::string n40 = "a" + std::string(38, 'b') + "c", n41 = n40 + "d";
  std::string d30 = "a" + std::string(28, '-') + "z", t30 = "a" + std::string(28, '_') + "z";
  struct {
    const RE2& re;
    std::string value;
    bool ok;
  } cases[] = {
      {fleet::NameRe(), "ab", true},           {fleet::NameRe(), "a", false},
      {fleet::NameRe(), n40, true},            {fleet::NameRe(), n41, false},
      {fleet::NameRe(), "web-01", true},       {fleet::NameRe(), "-web", false},
      {fleet::NameRe(), "web-", false},        {fleet::NameRe(), "web_01", false},
      {fleet::NameRe(), "Web", false},         {fleet::NameRe(), "acme.web", false},
      {fleet::DeviceNameRe(), d30, true},      {fleet::DeviceNameRe(), d30 + "x", false},
      {fleet::DeviceNameRe(), "-ab", false},   {fleet::TagRe(), "db", true},
      {fleet::TagRe(), "d", false},            {fleet::TagRe(), t30, true},
      {fleet::TagRe(), t30 + "x", false},      {fleet::TagRe(), "eu_west-1", true},
      {fleet::TagRe(), "_eu", false},          {fleet::TagRe(), "eu-", false},
      {fleet::StoredNameRe(), "acme.web", true}, {fleet::StoredNameRe(), "web", true},
      {fleet::StoredNameRe(), "a.web", false}, {fleet::StoredNameRe(), std::string(32, 'a') + ".web", true},
      {fleet::StoredNameRe(), std::string(33, 'a') + ".web", false}, {fleet::StoredNameRe(), "acme-x.web", false},
  };
  for (auto& c : cases) EXPECT_EQ(Matches(c.re, c.value), c.ok) << c.re.pattern() << " " << c.value;
}

TEST(FleetRulesTest, ValidAction) {
  std::string u70 = std::string(70, 'u') + ".service", u71 = std::string(71, 'u') + ".service";
  struct {
    std::string action, param;
    bool ok;
  } cases[] = {
      {"reboot", "", true},
      {"reboot", "now", false},
      {"Reboot", "", false},
      {"restart_service", "php8.2-fpm.service", true},
      {"restart_service", "getty@tty1.service", true},
      {"restart_service", "nginx", false},
      {"restart_service", "", false},
      {"restart_service", u70, true},
      {"restart_service", u71, false},
      {"restart_service", "a b.service", false},
      {"Restart_service", "nginx.service", false},
      {"shell", "", false},
  };
  for (auto& c : cases) EXPECT_EQ(fleet::ValidAction(c.action, c.param), c.ok) << c.action << " " << c.param;
}

TEST(FleetRulesTest, SettingsTable) {
  ASSERT_EQ(fleet::Settings.size(), 5u);
  EXPECT_EQ(fleet::Settings[0].Name, "offline_minutes");
  EXPECT_EQ(fleet::Settings[3].Name, "load_per_cpu");
  EXPECT_TRUE(fleet::Settings[3].Allows(0.5));
  EXPECT_FALSE(fleet::Settings[3].Allows(0.49));
  EXPECT_TRUE(fleet::Settings[1].Allows(100));
  EXPECT_FALSE(fleet::Settings[1].Allows(100.01));
}

TEST(FleetRulesTest, ThresholdsInForce) {
  testing_support::TestDatabase database("fleetrules");
  testing_support::ApplySchema();
  store::Db db = store::Open();
  auto defaults = fleet::Thresholds(db);
  ASSERT_EQ(defaults.size(), 5u);
  EXPECT_EQ(defaults["offline_minutes"], 5);
  EXPECT_EQ(defaults["load_per_cpu"], 4);

  db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1','acme','a@x','h'),('a2','beta','b@x','h')");
  db.Exec("INSERT INTO alert_settings (name, value) VALUES ('disk_pct', 80), ('Mem_pct', 55), ('swap', 1),"
          " ('offline_minutes', 3000)");
  db.Exec("INSERT INTO account_alert_settings (account_id, name, value) VALUES ('a1', 'disk_pct', 70),"
          " ('a1', 'bogus', 1), ('a2', 'cert_days', 30)");

  auto global = fleet::Thresholds(db);
  EXPECT_EQ(global.size(), 5u);  // unknown and miscased names change nothing
  EXPECT_EQ(global["disk_pct"], 80);
  EXPECT_EQ(global["mem_pct"], 95);
  EXPECT_EQ(global["offline_minutes"], 3000);  // stored values are taken as they are
  EXPECT_EQ(global["cert_days"], 14);

  auto a1 = fleet::ThresholdsFor(db, "a1");
  EXPECT_EQ(a1.size(), 5u);
  EXPECT_EQ(a1["disk_pct"], 70);
  EXPECT_EQ(a1["cert_days"], 14);
  auto a2 = fleet::ThresholdsFor(db, "a2");
  EXPECT_EQ(a2["disk_pct"], 80);
  EXPECT_EQ(a2["cert_days"], 30);
  EXPECT_EQ(fleet::ThresholdsFor(db, ""), global);
  // All accounts in one read give what each account's own read gives.
  auto all = fleet::AccountThresholds(db, global);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("a1"), a1);
  EXPECT_EQ(all.at("a2"), a2);

  db.Exec("DROP TABLE account_alert_settings");
  EXPECT_THROW(fleet::AccountThresholds(db, global), store::DbError);
  EXPECT_THROW(fleet::ThresholdsFor(db, "a1"), store::DbError);
  EXPECT_EQ(fleet::ThresholdsFor(db, ""), global);
}
