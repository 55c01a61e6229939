#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/text/json.hpp"
#include "core/text/text.hpp"

using namespace text;

TEST(Quote, EscapesAsExpected) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Numbers, ShortestForms) {
  struct Case {
    double v;
    const char* g;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {123456789012345680000.0, "1.2345678901234568e+20", "123456789012345680000"},
      {3.14159, "3.14159", "3.14159"},
      {92.5, "92.5", "92.5"},
      {-40, "-40", "-40"},
      {9007199254740991.0, "9.007199254740991e+15", "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15", "9007199254740992"},
      {1e17, "1e+17", "100000000000000000"},
      {-0.0, "-0", "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatG(c.v), c.g) << c.v;
    EXPECT_EQ(FormatJSONNumber(c.v), c.json) << c.v;
  }
  EXPECT_EQ(FormatV(1e20), "100000000000000000000");
  EXPECT_EQ(FormatV(1e21), "1e+21");
  EXPECT_EQ(FormatG(NAN), "NaN");
  EXPECT_EQ(FormatG(-INFINITY), "-Inf");
}

TEST(RFC3339, UTCWithZ) {
  using namespace std::chrono;
  Time t = sys_days{2026y / 12 / 15} + 20h + 5min + 9s + 123456us;
  EXPECT_EQ(RFC3339(t), "2026-12-15T20:05:09Z");
  EXPECT_EQ(RFC3339(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(Time(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999999us)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339(Time(sys_days{9999y / 12 / 31} + 23h + 59min + 59s)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339(Time(sys_days{10000y / 1 / 1} + 1h)), "10000-01-01T01:00:00Z");
  EXPECT_EQ(RFC3339(Time(sys_days{0y / 3 / 4})), "0000-03-04T00:00:00Z");
}

TEST(Clip, ControlsInvalidAndCuts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 80, "short"},
      {"a\tb\nc\x7f", 80, "a b c "},
      {"x\xffy", 80, "x\xef\xbf\xbdy"},
      {"abcdef", 3, "abc"},
      // Never cut inside a character: é is two bytes.
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      // The replacement character takes three bytes of the limit.
      {"a\xff", 3, "a"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.max), c.want) << c.in;
}

TEST(TrimSpace, AsciiAndUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\r"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");
}

TEST(JSON, StringEscapes) {
  auto enc = [](std::string_view s, bool html) {
    std::string out;
    AppendJSONString(out, s, html);
    return out;
  };
  EXPECT_EQ(enc("<a&b>", true), "\"\\u003ca\\u0026b\\u003e\"");
  EXPECT_EQ(enc("<a&b>", false), "\"<a&b>\"");
  EXPECT_EQ(enc("q\"\\\n\x01", false), "\"q\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(enc("bad\xff", false), "\"bad\\ufffd\"");
  EXPECT_EQ(enc("\xe2\x80\xa9", false), "\"\\u2029\"");
  // Plain runs between escapes, a two-byte character and DEL kept as they are.
  EXPECT_EQ(enc("ab\"cd<e\xc3\xa9" "f\x7fg\\", true), "\"ab\\\"cd\\u003ce\xc3\xa9" "f\x7fg\\\\\"");
  EXPECT_EQ(enc("", true), "\"\"");
}

TEST(JSON, CanonicalIsCompactAndSorted) {
  json v = text::ParseJSONOrThrow(R"({"b":[1,2.5,"<x>"],"a":{"z":null,"y":true},"c":-3})");
  EXPECT_EQ(Canonical(v), R"({"a":{"y":true,"z":null},"b":[1,2.5,"\u003cx\u003e"],"c":-3})");
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  std::string out;
  AppendIndented(out, o, 0, false);
  EXPECT_EQ(out, "{\n  \"z\": 1,\n  \"a\": 2\n}");
  EXPECT_THROW(Canonical(json(NAN)), UnencodableError);
}

TEST(JSON, OrderedCompactKeepsTheGivenOrder) {
  ordered_json o;
  o["z"] = ordered_json::array({1, 2.5, -3, 18446744073709551615u, 1e21, "<&>"});
  o["a"] = ordered_json::object();
  o["a"]["y"] = nullptr;
  o["a"]["b"] = false;
  o["m"] = 0.1;
  EXPECT_EQ(Compact(o, true),
            R"({"z":[1,2.5,-3,18446744073709551615,1e+21,"\u003c\u0026\u003e"],"a":{"y":null,"b":false},"m":0.1})");
  EXPECT_EQ(Compact(ordered_json::parse(R"({"b":"<","a":[]})"), false), R"({"b":"<","a":[]})");
  EXPECT_THROW(Compact(ordered_json(NAN), true), UnencodableError);
}

namespace {

// The test's zone for the time it lives.
struct Zone {
  std::optional<std::string> saved;
  explicit Zone(const char* tz) {
    if (const char* t = std::getenv("TZ")) saved = t;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

}  // namespace

// Both forms the system log's writers use; the traditional one dated by the
// clock given, in the host's zone (here an hour east of UTC in winter).
TEST(LogTime, BothFormsOfTheSystemLog) {
  Zone zone("Europe/Berlin");
  auto now = utc(2026, 12, 18, 12, 0, 0);
  struct {
    const char* line;
    std::chrono::system_clock::time_point now;
    std::optional<std::chrono::system_clock::time_point> at;
    std::size_t length;
    bool zoned;
  } cases[] = {
      // rsyslog's default file format, journalctl's short-iso, another zone
      {"2026-12-17T22:35:01.123456+00:00 panel sshd[4242]: x", now, utc(2026, 12, 17, 22, 35, 1, 123456), 32, true},
      {"2026-12-17T22:35:01+0000 panel sshd[4242]: x", now, utc(2026, 12, 17, 22, 35, 1), 24, true},
      {"2026-12-17T22:35:01.5-05:30", now, utc(2026, 12, 18, 4, 5, 1, 500000), 27, true},
      {"2026-12-17T22:35:01Z", now, utc(2026, 12, 17, 22, 35, 1), 20, true},
      // rsyslog's traditional format, journalctl's short and short-precise
      {"Dec 17 22:35:01 panel sshd[4242]: x", now, utc(2026, 12, 17, 21, 35, 1), 15, false},
      {"Dec  7 22:35:01 panel sshd[4242]: x", now, utc(2026, 12, 7, 21, 35, 1), 15, false},
      {"Dec 07 22:35:01 panel", now, utc(2026, 12, 7, 21, 35, 1), 15, false},
      {"Dec  7 22:35:01.250000 panel", now, utc(2026, 12, 7, 21, 35, 1, 250000), 22, false},
      {"Jul 17 22:35:01 panel", now, utc(2026, 7, 17, 20, 35, 1), 15, false},  // summer time
      // the year that puts it in the twelve months up to the clock
      {"Dec 19 22:35:01 x", now, utc(2025, 12, 19, 21, 35, 1), 15, false},
      {"Dec 18 14:00:00 x", now, utc(2026, 12, 18, 13, 0, 0), 15, false},  // an hour ahead: this year still
      // read at five past midnight, local time, of the new year
      {"Dec 31 23:59:59 x", utc(2026, 12, 31, 23, 5, 0), utc(2026, 12, 31, 22, 59, 59), 15, false},
      {"Jan  1 00:00:01 x", utc(2026, 12, 31, 23, 5, 0), utc(2026, 12, 31, 23, 0, 1), 15, false},
      {"Feb 29 12:00:00 x", utc(2027, 3, 10, 0, 0, 0), utc(2024, 2, 29, 11, 0, 0), 15, false},
      // not a time of either form
      {"Dec", now, std::nullopt, 0, false},
      {"Dec 17 panel sshd[1]: x", now, std::nullopt, 0, false},
      {"Dec 17 22:35:01x", now, std::nullopt, 0, false},
      {"Dez 17 22:35:01 x", now, std::nullopt, 0, false},
      {"Dec 32 22:35:01 x", now, std::nullopt, 0, false},
      {"Dec 17 24:35:01 x", now, std::nullopt, 0, false},
      {"ecD 17 22:35:01 x", now, std::nullopt, 0, false},
      {"2026-12-17T22:35:01 panel", now, std::nullopt, 0, false},
      {"2026-13-17T22:35:01Z", now, std::nullopt, 0, false},
      {"2026-02-30T22:35:01Z", now, std::nullopt, 0, false},
      {"2026-12-17 22:35:01Z", now, std::nullopt, 0, false},
      {"-- Boot 1f2e --", now, std::nullopt, 0, false},
      {"", now, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = ParseLogTime(c.line, c.now);
    ASSERT_EQ(t.has_value(), c.at.has_value());
    if (!t) continue;
    EXPECT_EQ(RFC3339(t->at), RFC3339(*c.at));
    EXPECT_EQ(t->at, *c.at);
    EXPECT_EQ(t->length, c.length);
    EXPECT_EQ(t->zoned, c.zoned);
  }
}
