#include <gtest/gtest.h>

#include <algorithm>

#include "rollup/rollup.hpp"

using rollup::Hour;

TEST(DayHours, FormatReadsBackToTheSameDoubles) {
  std::vector<Hour> hours{{0, 2400, 60}, {7, double(40.37f) * 3, 3}, {23, 0.1 + 0.2, 1}, {12, 3e-7, 2}};
  std::sort(hours.begin(), hours.end(), [](const Hour& a, const Hour& b) { return a.hour < b.hour; });
  std::string text = rollup::formatHours(hours);
  EXPECT_EQ(text, "0:2400:60 7:121.1099967956543:3 12:3e-07:2 23:0.30000000000000004:1");
  auto back = rollup::parseHours(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), hours.size());
  for (std::size_t i = 0; i < hours.size(); ++i) {
    EXPECT_EQ((*back)[i].hour, hours[i].hour);
    EXPECT_EQ((*back)[i].sum, hours[i].sum);
    EXPECT_EQ((*back)[i].points, hours[i].points);
  }
  // The database's own form of a sum reads the same.
  EXPECT_EQ(rollup::parseHours("12:0.0000003:2")->front().sum, 3e-7);
  EXPECT_EQ(rollup::parseHours("")->size(), 0u);
}

TEST(DayHours, RefusesWhatNoWriterWrites) {
  for (const char* bad : {"24:1:1", "-1:1:1", "3:1", "3:1:0", "3:x:1", "3:1:1 ", " 3:1:1", "3:1:1  4:1:1",
                          "4:1:1 3:1:1", "3:1:1 3:2:1", "3:1:1;4:1:1", "3:1:1x", "3:inf:1", "3:nan:1"})
    EXPECT_FALSE(rollup::parseHours(bad)) << bad;
  EXPECT_THROW(rollup::exactDouble("1.5x"), store::DbError);
  EXPECT_EQ(rollup::exactDouble("52.47999858856201"), double(40.37f) + double(12.11f));
}
