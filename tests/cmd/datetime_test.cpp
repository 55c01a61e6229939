#include "cmd/datetime.hpp"
#include "host_fixture.hpp"

namespace {

using testing_support::FakeRunner;

struct FakeClock {
  FakeRunner run;
  std::string show = "Timezone=Europe/Paris\nNTP=no\nNTPSynchronized=no\nTimeUSec=Wed 2026-09-16 10:00:00 CEST\n";
  FakeClock() {
    run.on("timedatectl", "show", [this](const proc::Call&) {
      proc::Ran r;
      r.started = true;
      r.exitCode = 0;
      r.out = show;
      return r;
    });
    run.on("timedatectl", "list-timezones", "Africa/Abidjan\n  Europe/Paris  \n\nUTC\n");
    run.on("timedatectl", "set-ntp", "");
    run.on("timedatectl", "set-time", "");
    run.on("timedatectl", "set-timezone", "");
  }
  systemclock::Clock clock() { return systemclock::Clock(run.runner()); }
  bool ran(const std::string& word) {
    for (const auto& c : run.calls())
      if (c.rfind("timedatectl " + word, 0) == 0) return true;
    return false;
  }
};

using DatetimeCommands = HostCommands;

TEST_F(DatetimeCommands, GetShowsWhatTheProgramPrints) {
  FakeClock f;
  f.show = "junk line\nTimezone=UTC\nTimezone=Asia/Tokyo\nNTPSynchronized=yes\nTimeUSec=Thu 2026-09-17 01:02:03 JST\n";
  auto o = run([&] { cmd::datetimeGet(f.clock()); });
  EXPECT_EQ(o.item(), (text::json{{"timezone", "Asia/Tokyo"},
                                  {"time", "Thu 2026-09-17 01:02:03 JST"},
                                  {"ntp", false},
                                  {"ntp_synchronized", true}}));
  EXPECT_EQ(f.run.calls().at(0), "timedatectl show -p Timezone -p NTP -p NTPSynchronized -p TimeUSec");
  EXPECT_TRUE(auditRows().empty());

  FakeRunner failing;
  failing.on("timedatectl", "", "Failed to connect to bus: No such file or directory\n", 1);
  o = run([&] { cmd::datetimeGet(systemclock::Clock(failing.runner())); });
  EXPECT_EQ(o.key, "timedatectl_failed");
  EXPECT_EQ(o.msg, "timedatectl show: exit status 1: Failed to connect to bus: No such file or directory");
}

TEST_F(DatetimeCommands, SetNtpTakesOnlyTrueOrFalse) {
  for (const char* bad : {"TRUE", "1", "", "yes", "true "}) {
    FakeClock f;
    auto o = run([&] { cmd::datetimeSetNtp(f.clock(), bad); });
    EXPECT_EQ(o.key, "enabled_required") << bad;
    EXPECT_EQ(o.msg, "--enabled is required and must be \"true\" or \"false\"");
    EXPECT_TRUE(f.run.calls().empty()) << bad;
  }
  FakeClock f;
  f.show = "NTP=yes\nNTPSynchronized=no\n";
  auto o = run([&] { cmd::datetimeSetNtp(f.clock(), "true"); });
  EXPECT_EQ(o.item(), (text::json{{"ntp", true}, {"ntp_synchronized", false}}));
  EXPECT_EQ(f.run.calls().at(0), "timedatectl set-ntp true");
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{row("datetime.setNtp", "ntp", "true")});
}

TEST_F(DatetimeCommands, SetTime) {
  for (const char* bad : {"2026-02-30 18:00:00", "2026-09-17 24:00:00", "2026-09-17T18:00:00", "", "2026-9-17 18:00:00",
                          "2026-09-17 18:00:60", "2026-13-01 00:00:00", "2026-09-17 18:00:00\n"}) {
    FakeClock f;
    auto o = run([&] { cmd::datetimeSetTime(f.clock(), bad); });
    EXPECT_EQ(o.key, "invalid_datetime") << bad;
    EXPECT_TRUE(f.run.calls().empty());
  }
  EXPECT_TRUE(systemclock::ValidDateTime("2024-02-29 12:00:00"));
  EXPECT_FALSE(systemclock::ValidDateTime("2023-02-29 12:00:00"));

  FakeClock on;
  on.show = "NTP=yes\n";
  auto o = run([&] { cmd::datetimeSetTime(on.clock(), "2026-09-17 18:00:00"); });
  EXPECT_EQ(o.key, "ntp_enabled");
  EXPECT_FALSE(on.ran("set-time"));

  FakeClock f;
  o = run([&] { cmd::datetimeSetTime(f.clock(), "2024-02-29 12:00:00"); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(f.run.calls().at(1), "timedatectl set-time 2024-02-29 12:00:00");
  EXPECT_EQ(f.run.fullCalls.at(1).args.size(), 2u);  // the date and time as one argument
  EXPECT_EQ(o.item(), (text::json{{"time", "Wed 2026-09-16 10:00:00 CEST"}, {"timezone", "Europe/Paris"}}));
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{row("datetime.setTime", "2024-02-29 12:00:00", "")});
}

TEST_F(DatetimeCommands, SetTimezoneComparesNamesExactly) {
  for (const char* bad : {"europe/paris", "Europe/Paris ", "../../etc/passwd", "-v"}) {
    FakeClock f;
    auto o = run([&] { cmd::datetimeSetTimezone(f.clock(), bad); });
    EXPECT_EQ(o.key, "invalid_timezone") << bad;
    EXPECT_FALSE(f.ran("set-timezone"));
  }
  FakeClock f;
  EXPECT_EQ(run([&] { cmd::datetimeSetTimezone(f.clock(), "europe/paris"); }).msg,
            "\"europe/paris\" is not a known time zone");
  EXPECT_EQ(run([&] { cmd::datetimeSetTimezone(f.clock(), ""); }).key, "timezone_required");
  auto o = run([&] { cmd::datetimeSetTimezone(f.clock(), "Europe/Paris"); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(f.run.calls().back(), "timedatectl show -p Timezone -p NTP -p NTPSynchronized -p TimeUSec");
  EXPECT_TRUE(f.ran("set-timezone Europe/Paris"));
  EXPECT_EQ(auditRows(), std::vector<std::vector<std::string>>{row("datetime.setTimezone", "Europe/Paris", "")});

  auto list = run([&] { cmd::datetimeTimezones(f.clock()); });
  EXPECT_EQ(list.env["results"]["timezones"],
            (text::json{{{"name", "Africa/Abidjan"}}, {{"name", "Europe/Paris"}}, {{"name", "UTC"}}}));
}

TEST_F(DatetimeCommands, ChangeWithoutDatabaseStillSucceeds) {
  FakeClock f;
  {
    Unreachable off;
    auto o = run([&] { cmd::datetimeSetNtp(f.clock(), "false"); });
    EXPECT_EQ(o.key, "");
  }
  EXPECT_TRUE(auditRows().empty());
  // A change whose status read fails is reported and not audited.
  FakeClock g;
  g.run.on("timedatectl", "show", "denied\n", 1);
  auto o = run([&] { cmd::datetimeSetNtp(g.clock(), "false"); });
  EXPECT_EQ(o.key, "timedatectl_failed");
  EXPECT_TRUE(g.ran("set-ntp false"));
  EXPECT_TRUE(auditRows().empty());
}

}  // namespace
