#include <gtest/gtest.h>

#include "core/proc/proc.hpp"
#include "fleet/records.hpp"

using fleet::json;

namespace {

bool reportReadable(const std::string& data) {
  json d = text::ParseJSONOrThrow(data);
  return fleet::readReport(&d).has_value();
}

bool reportAccepted(const std::string& data) {
  json d = text::ParseJSONOrThrow(data);
  auto r = fleet::readReport(&d);
  return r && fleet::inRange(*r);
}

}  // namespace

TEST(Records, ReportTypesAreStrict) {
  struct Case {
    const char* data;
    bool readable;
  } cases[] = {
      {R"({})", true},
      {R"({"load1": 1, "mem_pct": 2.5, "cpu_count": 4, "uptime_s": 10})", true},
      {R"({"load1": null, "cpu_count": null, "cert_port": null})", true},
      {R"({"cpu_count": 4.5})", false},
      {R"({"cpu_count": 4.0})", false},
      {R"({"uptime_s": 1e3})", false},
      {R"({"uptime_s": 18446744073709551615})", false},
      {R"({"load1": "1"})", false},
      {R"({"mem_pct": true})", false},
      {R"({"failed_units": "a.service"})", false},
      {R"({"failed_units": ["a.service", 3]})", false},
      {R"({"capabilities": [{"x": 1}]})", false},
      {R"({"cert_days_left": 1.5})", false},
      {R"({"certs": [{"port": "443"}]})", false},
      {R"({"certs": [{"port": 443, "self_signed": "yes"}]})", false},
      {R"({"certs": {}})", false},
      {R"({"unknown": [1, 2, {"deep": true}]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(reportReadable(c.data), c.readable) << c.data;

  // Absent and non-object payloads.
  EXPECT_FALSE(fleet::readReport(nullptr));
  json arr = json::array();
  EXPECT_FALSE(fleet::readReport(&arr));
  json null;
  EXPECT_TRUE(fleet::readReport(&null));
}

TEST(Records, ReportBounds) {
  struct Case {
    const char* data;
    bool accepted;
  } cases[] = {
      {R"({"load1": 100000, "cpu_count": 4096, "mem_pct": 100, "disk_pct": 100})", true},
      {R"({"load1": 100000.5})", false},
      {R"({"load1": -0.1})", false},
      {R"({"cpu_count": 4097})", false},
      {R"({"cpu_count": -1})", false},
      {R"({"uptime_s": -1})", false},
      {R"({"mem_pct": 100.01})", false},
      {R"({"disk_pct": -1})", false},
      {R"({"cert_port": 0})", false},
      {R"({"cert_port": 65536})", false},
      {R"({"cert_port": 65535, "cert_days_left": -3650})", true},
      {R"({"cert_days_left": 36501})", false},
      {R"({"certs": [{"port": 0}]})", true},  // a bad entry is skipped later, not refused
  };
  for (const Case& c : cases) EXPECT_EQ(reportAccepted(c.data), c.accepted) << c.data;
}

TEST(Records, EnrolAndResult) {
  json ok = text::ParseJSONOrThrow(R"({"code": "abc", "hostname": "h", "os": null})");
  auto e = fleet::readEnrol(&ok);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "abc");
  EXPECT_EQ(e->os, "");
  json bad = text::ParseJSONOrThrow(R"({"code": 12})");
  EXPECT_FALSE(fleet::readEnrol(&bad));
  EXPECT_FALSE(fleet::readEnrol(nullptr));

  json res = text::ParseJSONOrThrow(R"({"id": "x", "ok": true, "message": "fine"})");
  auto r = fleet::readResult(&res);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  json badOk = text::ParseJSONOrThrow(R"({"id": "x", "ok": 1})");
  EXPECT_FALSE(fleet::readResult(&badOk));
}

TEST(Records, KeptUnitsAndCapabilities) {
  std::vector<std::string> units{"u0.service", "bad unit"};
  for (int i = 2; i < 12; ++i) units.push_back("u" + std::to_string(i) + ".service");
  auto kept = fleet::keptUnits(units);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0], "u0.service");
  EXPECT_EQ(kept[1], "u2.service");
  EXPECT_EQ(kept[9], "u10.service");

  auto caps = fleet::keptCapabilities({"shell", "shell", "bogus", "reboot", "reboot", "restart_service"});
  EXPECT_EQ(caps, (std::vector<std::string>{"shell", "shell", "reboot", "reboot"}));
}

// The units systemd makes of fstab's entries by UUID, PARTUUID or label
// and of mount points with blanks carry its "\xNN" escapes, as
// systemd-escape (systemd's own) writes them: each is kept, beside a plain
// service, and names that only look like escapes are not.
TEST(Records, KeptUnitsKeepSystemdsEscapes) {
  struct Made {
    std::vector<std::string> args;
  } made[] = {
      {{"-p", "--template=systemd-fsck@.service", "/dev/disk/by-uuid/1b6f5b1a-3c4d-4e5f-8a9b-c0d1e2f3a4b5"}},
      {{"-p", "--suffix=mount", "/mnt/data disk"}},
      {{"-p", "--suffix=swap", "/dev/disk/by-partuuid/5d2e1f00-01"}},
      {{"-p", "--suffix=mount", "/srv/\xc3\x9c"}},
      {{"-p", "--template=systemd-fsck@.service", "/dev/disk/by-label/backup-2"}},
  };
  std::vector<std::string> units{"php8.2-fpm.service"};
  for (const Made& m : made) {
    proc::Spec s;
    s.argv = {"/usr/bin/systemd-escape"};
    s.argv.insert(s.argv.end(), m.args.begin(), m.args.end());
    proc::Result r;
    try {
      r = proc::Run(s);
    } catch (const proc::StartError&) {
      GTEST_SKIP() << "no systemd-escape here";
    }
    ASSERT_TRUE(r.ok()) << r.err;
    std::string name = r.out.substr(0, r.out.find('\n'));
    ASSERT_NE(name.find("\\x"), std::string::npos) << name;
    units.push_back(name);
  }
  EXPECT_EQ(units[1], "systemd-fsck@dev-disk-by\\x2duuid-1b6f5b1a\\x2d3c4d\\x2d4e5f\\x2d8a9b\\x2dc0d1e2f3a4b5.service");
  EXPECT_EQ(fleet::keptUnits(units), units);

  for (const std::string& bad : std::vector<std::string>{"a\\x2", "a\\x2g.mount", "a\\X2D.mount", "a\\\\x2d.mount", "a\\.mount",
                                 "bad unit.service", std::string(81, 'a')})
    EXPECT_TRUE(fleet::keptUnits({bad}).empty()) << bad;
  // The bound counts an escape as the one character it stands for.
  EXPECT_EQ(fleet::keptUnits({std::string(76, 'a') + "\\x2d.mount"}).size(), 0u);
  EXPECT_EQ(fleet::keptUnits({std::string(73, 'a') + "\\x2d.mount"}).size(), 1u);
}

TEST(Records, JoinedUnitsFitTheColumnAtANameBoundary) {
  std::vector<std::string> units;
  for (int i = 0; i < 10; ++i) units.push_back(std::string(70, 'a' + i) + ".service");  // 78 bytes each
  std::string joined = fleet::joinUnits(units, 500);
  EXPECT_LE(joined.size(), 500u);
  // Six names and five commas: 473 bytes; a seventh would make 552.
  EXPECT_EQ(joined.size(), 6u * 78 + 5);
  EXPECT_EQ(joined.substr(joined.size() - 8), ".service");
  EXPECT_EQ(fleet::joinUnits({"a", "b"}, 500), "a,b");
}

TEST(Records, Cleaner) {
  EXPECT_EQ(fleet::text("a\tb\nc\x7f" "d", 100), "abcd");
  EXPECT_EQ(fleet::text("x\xff" "y", 100), "x\xEF\xBF\xBDy");
  // Cut at a character boundary: "é" is two bytes.
  EXPECT_EQ(fleet::text("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(fleet::text("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(Records, RFC3339) {
  using namespace std::chrono;
  auto t = fleet::parseRFC3339("2030-01-02T03:04:05Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, sys_days{year{2030} / 1 / 2} + hours{3} + minutes{4} + seconds{5});
  auto z = fleet::parseRFC3339("2030-01-02T05:04:05.250+02:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, *t + milliseconds{250});
  EXPECT_TRUE(fleet::parseRFC3339("9999-12-31T23:59:59Z"));
  EXPECT_TRUE(fleet::parseRFC3339("9999-12-31T23:59:59+01:00"));
  for (const char* bad : {"2030-01-02 03:04:05Z", "2030-02-30T00:00:00Z", "2030-01-02T03:04:05", "soon",
                          "2030-01-02T24:00:00Z", "2030-01-02T03:04:05.Z", "2030-01-02T03:04:05Zjunk",
                          "9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+01:00"})
    EXPECT_FALSE(fleet::parseRFC3339(bad)) << bad;
}
