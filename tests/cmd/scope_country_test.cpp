#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "cmd/country.hpp"
#include "support.hpp"

TEST(AddCountry, Rows) {
  testing_support::TempDir dir;
  std::string rec(10, '\0');
  inet_pton(AF_INET, "192.0.2.0", rec.data());
  inet_pton(AF_INET, "192.0.2.255", rec.data() + 4);
  rec.replace(8, 2, "FR");
  std::string rec2 = rec;
  inet_pton(AF_INET, "198.51.100.0", rec2.data());
  inet_pton(AF_INET, "198.51.100.255", rec2.data() + 4);
  rec2.replace(8, 2, "XX");
  dir.write("country_ipv4.bin", rec + rec2);
  dir.write("country_names.json", R"({"FR": {"fr": "France", "en": "France <FR>"}})");
  geoip::Data d(dir.path());

  cmd::json row{{"ip", "192.0.2.7"}};
  cmd::addCountry(row, "192.0.2.7", d);
  EXPECT_EQ(row["country_code"], "FR");
  EXPECT_EQ(row["country_name"], (cmd::json{{"fr", "France"}, {"en", "France <FR>"}}));

  cmd::json noNames{{"ip", "198.51.100.1"}};
  cmd::addCountry(noNames, "198.51.100.1", d);
  EXPECT_EQ(noNames, (cmd::json{{"ip", "198.51.100.1"}, {"country_code", "XX"}}));

  cmd::json none{{"ip", "203.0.113.1"}};
  cmd::addCountry(none, "203.0.113.1", d);
  cmd::addCountry(none, "", d);
  EXPECT_EQ(none, (cmd::json{{"ip", "203.0.113.1"}}));

  // A row in its own order keeps the names as fr, en.
  cmd::ordered_json ordered;
  ordered["id"] = 1;
  cmd::addCountry(ordered, "192.0.2.7", d);
  EXPECT_EQ(ordered.dump(), R"({"id":1,"country_code":"FR","country_name":{"fr":"France","en":"France <FR>"}})");

  geoip::Data missing("/nonexistent");
  cmd::json untouched{{"ip", "192.0.2.7"}};
  cmd::addCountry(untouched, "192.0.2.7", missing);
  EXPECT_EQ(untouched, (cmd::json{{"ip", "192.0.2.7"}}));
}
