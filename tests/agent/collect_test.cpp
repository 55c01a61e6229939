#include <gtest/gtest.h>

#include "agent/collect.hpp"
#include "core/text/text.hpp"
#include "fake_panel.hpp"
#include "support.hpp"

using namespace std::chrono_literals;

namespace {

agent::Executor unitsFrom(agent::RunOutput out, std::vector<std::string>* calls = nullptr) {
  agent::Executor ex = agent::NewExecutor(agent::Paths{});
  ex.Run = [out, calls](agent::Deadline, const std::string& name, const std::vector<std::string>& args) {
    if (calls) {
      std::string c = name;
      for (const auto& a : args) c += " " + a;
      calls->push_back(c);
    }
    return out;
  };
  return ex;
}

// A port with nothing listening on it.
int closedPort() {
  fakepanel::Server gone(fakepanel::MakeCert("gone", 24h), [](const fakepanel::Request&) { return fakepanel::Reply(); });
  return gone.port();
}

}  // namespace

TEST(Collect, FromProcFiles) {
  testing_support::TempDir proc;
  proc.write("loadavg", "0.42 0.30 0.20 1/123 4567\n");
  proc.write("uptime", "12345.67 54321.00\n");
  proc.write("meminfo", "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     255 kB\nbogus\n");
  std::vector<std::string> calls;
  auto ex = unitsFrom({"a.service loaded failed failed A\n  \nb.service loaded failed failed B\n", "", ""}, &calls);
  agent::CollectOptions o;
  o.paths.procDir = proc.path();
  o.paths.rootFS = proc.path();
  o.cpuCount = 3;
  o.certPorts = {closedPort()};
  auto m = agent::Collect(o, ex, std::chrono::system_clock::now());
  EXPECT_EQ(m.load1, 0.42);
  EXPECT_EQ(m.uptime_s, 12345);
  EXPECT_EQ(m.mem_pct, 74.5);
  EXPECT_EQ(m.cpu_count, 3);
  EXPECT_GE(m.disk_pct, 0);
  EXPECT_LE(m.disk_pct, 100);
  EXPECT_EQ(m.failed_units, (std::vector<std::string>{"a.service", "b.service"}));
  EXPECT_EQ(calls, std::vector<std::string>{"systemctl list-units --state=failed --plain --no-legend --no-pager"});
  // Nothing on the probed ports: all three certificate members are null.
  auto j = agent::toJSON(m);
  EXPECT_TRUE(j["certs"].is_null());
  EXPECT_TRUE(j["cert_days_left"].is_null());
  EXPECT_TRUE(j["cert_port"].is_null());
  EXPECT_TRUE(j["uptime_s"].is_number_integer());
  EXPECT_TRUE(j["cpu_count"].is_number_integer());

  // Unreadable files are zero.
  agent::CollectOptions missing = o;
  missing.paths.procDir = proc.file("nothing-here");
  missing.paths.rootFS = proc.file("nothing-here");
  auto z = agent::Collect(missing, unitsFrom({"", "", "exit status 1"}), std::chrono::system_clock::now());
  EXPECT_EQ(z.load1, 0);
  EXPECT_EQ(z.uptime_s, 0);
  EXPECT_EQ(z.mem_pct, 0);
  EXPECT_EQ(z.disk_pct, 0);
  EXPECT_TRUE(z.failed_units.empty());
}

TEST(Collect, Arithmetic) {
  EXPECT_EQ(agent::memPct("MemTotal: 1000 kB\nMemAvailable: 255 kB\n"), 74.5);
  EXPECT_EQ(agent::memPct("MemTotal: 1000 kB\n"), 100);
  EXPECT_EQ(agent::memPct("MemAvailable: 255 kB\n"), 0);
  EXPECT_EQ(agent::diskPct(1000, 333), 66.7);
  EXPECT_EQ(agent::diskPct(0, 0), 0);
  EXPECT_EQ(agent::round1(12.349), 12.3);
  EXPECT_EQ(agent::round1(12.35), 12.4);

  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds left;
    int days;
  } cases[] = {
      {23h, 0},
      {-36h, -1},
      {-12h, 0},
      {24h * 30 + 5h, 30},
      // Outside what the panel takes: held at its bounds rather than making
      // every report of the server refused.
      {-24h * 5000, -3650},
      {24h * 40000, 36500},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::certDaysLeft(now + c.left, now), c.days) << c.left.count();
}

TEST(Collect, FailedUnitsKeepsTheFirstTen) {
  std::string out;
  for (int i = 1; i <= 12; ++i) out += "u" + std::to_string(i) + ".service loaded failed failed x\n";
  auto units = agent::failedUnits(unitsFrom({out, "", ""}));
  ASSERT_EQ(units.size(), 10u);
  EXPECT_EQ(units.front(), "u1.service");
  EXPECT_EQ(units.back(), "u10.service");
  EXPECT_TRUE(agent::failedUnits(unitsFrom({out, "", "killed at the time limit"})).empty());
}

TEST(Collect, LocalCertificates) {
  auto ca = fakepanel::MakeCert("Test CA", 24h * 3650);
  auto early = fakepanel::MakeCert("early.test", 24h * 10);
  auto same = fakepanel::MakeCert("same.test", 24h * 10);
  auto issued = fakepanel::MakeCert("issued.test", 24h * 10, &ca);
  auto answerNothing = [](const fakepanel::Request&) { return fakepanel::Reply(); };
  fakepanel::Server a(issued, answerNothing), b(early, answerNothing), c(same, answerNothing);
  agent::CollectOptions o;
  o.certPorts = {closedPort(), b.port(), c.port(), a.port()};
  auto now = std::chrono::system_clock::now();
  auto certs = agent::CertList(o);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].port, b.port());
  EXPECT_EQ(certs[0].subject, "CN=early.test,O=Tavrion tests");
  EXPECT_TRUE(certs[0].selfSigned);
  EXPECT_EQ(certs[2].subject, "CN=issued.test,O=Tavrion tests");
  EXPECT_EQ(certs[2].issuer, "CN=Test CA,O=Tavrion tests");
  EXPECT_FALSE(certs[2].selfSigned);
  EXPECT_LT(std::chrono::abs(certs[0].notAfter - (now + 24h * 10)), 5s);

  // On equal ends the earlier entry stays; a sooner end wins.
  std::vector<agent::CertInfo> tie = certs;
  tie[1].notAfter = tie[0].notAfter;
  EXPECT_EQ(agent::soonest(tie)->port, b.port());
  tie[1].notAfter = tie[0].notAfter - 1s;
  EXPECT_EQ(agent::soonest(tie)->port, c.port());

  auto ex = unitsFrom({"", "", ""});
  auto m = agent::Collect(o, ex, now);
  ASSERT_TRUE(m.cert_port && m.cert_days_left);
  EXPECT_EQ(*m.cert_days_left, 9);  // ten days less the seconds since the certificate was made
  auto j = agent::toJSON(m)["certs"][0];
  EXPECT_EQ(j["port"], b.port());
  EXPECT_EQ(j["not_after"], text::RFC3339(certs[0].notAfter));
  EXPECT_EQ(j["self_signed"], true);

  // A certificate that ends after 2262 keeps its year.
  auto far = fakepanel::MakeCert("far.test", 24h * 365 * 300);
  fakepanel::Server f(far, answerNothing);
  o.certPorts = {f.port()};
  certs = agent::CertList(o);
  ASSERT_EQ(certs.size(), 1u);
  std::string farEnd = text::RFC3339(certs[0].notAfter);
  EXPECT_EQ(farEnd.substr(0, 2), "23") << farEnd;
  m = agent::Collect(o, ex, now);
  EXPECT_EQ(agent::toJSON(m)["certs"][0]["not_after"], farEnd);
  EXPECT_GT(*m.cert_days_left, 9);
}
