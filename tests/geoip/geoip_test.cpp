#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "geoip/geoip.hpp"
#include "geoip_files.hpp"
#include "support.hpp"

using testing_support::GeoV4;
using testing_support::GeoV6;

TEST(Geoip, LookupAndNames) {
  testing_support::TempDir dir;
  dir.write("country_ipv4.bin", GeoV4("10.0.0.0", "10.255.255.255", "FR") + GeoV4("12.0.0.0", "12.0.0.255", "DE") +
                                    GeoV4("200.0.0.0", "255.255.255.255", "ZZ") + "extra");
  dir.write("country_ipv6.bin",
            GeoV6("2001:db8::", "2001:db8::ffff", "NL") + GeoV6("fe00::", "fe00::1", "\xc3\xa9"));
  dir.write("country_names.json",
            R"({"FR": {"fr": "France", "en": "France"}, "DE": {"fr": "Allemagne", "en": "Germany", "x": 1}})");
  geoip::Data d(dir.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0", "FR"},
      {"10.255.255.255", "FR"},
      {"9.255.255.255", ""},
      {"11.0.0.0", ""},      // gap
      {"12.0.0.255", "DE"},
      {"12.0.1.0", ""},
      {"0.0.0.0", ""},       // below the first range
      {"255.255.255.255", "ZZ"},
      {"::ffff:10.1.2.3", "FR"},
      {"::ffff:a01:203", "FR"},
      {"::10.1.2.3", ""},    // not the mapped form: IPv6 table
      {"2001:db8::", "NL"},
      {"2001:db8::ffff", "NL"},
      {"2001:db8::1:0", ""},
      {"fe00::1", "\xc3\xa9"},
      {"fe00::1%eth0", ""},
      {"", ""},
      {"unknown", ""},
      {"localhost", ""},
      {"10.0.0.1:80", ""},
  };
  for (const auto& [ip, code] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(d.Lookup(ip).value_or(""), code);
  }
  auto fr = d.NameOf("FR");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->fr, "France");
  auto de = d.NameOf("DE");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->fr, "Allemagne");
  EXPECT_EQ(de->en, "Germany");
  EXPECT_FALSE(d.NameOf("ZZ"));
  EXPECT_FALSE(d.NameOf("fr"));
}

TEST(Geoip, MissingOrBrokenFiles) {
  geoip::Data missing("/nonexistent/geoip");
  EXPECT_FALSE(missing.Lookup("10.0.0.1"));
  EXPECT_FALSE(missing.NameOf("FR"));

  testing_support::TempDir dir;
  // 25 bytes: two records, the last five bytes ignored.
  dir.write("country_ipv4.bin", GeoV4("1.0.0.0", "1.0.0.9", "AU") + GeoV4("2.0.0.0", "2.0.0.9", "BE") + "12345");
  dir.write("country_names.json", R"({"AU": "Australia"})");
  geoip::Data d(dir.path());
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (d.Lookup("2.0.0.9") == std::optional<std::string>("BE")) ++found;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_FALSE(d.Lookup("2.0.0.10"));
  EXPECT_FALSE(d.Lookup("2001:db8::1"));
  // A names file that is no object of names gives no names at all.
  EXPECT_FALSE(d.NameOf("AU"));
}
