#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "support.hpp"
#include "sysinfo/sysinfo.hpp"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;

const char* statLine(uint64_t user, uint64_t idle) {
  static std::string s;
  s = "cpu  " + std::to_string(user) + " 0 10 " + std::to_string(idle) + " 5 0 0 0 0 0\ncpu0 1 2 3 4 5\nintr 1 2\n";
  return s.c_str();
}

struct SysinfoHost {
  TempDir dir;
  FakeRunner run;
  sysinfo::Host host;
  std::string secondStat;

  SysinfoHost() {
    dir.write("proc/uptime", "12345.67 999.0\n");
    dir.write("proc/loadavg", "0.50 1.25 2.00 1/100 42\n");
    dir.write("proc/stat", statLine(100, 800));
    secondStat = statLine(160, 840);  // 100 more ticks, 40 of them idle
    dir.write("proc/meminfo", "MemTotal:       2048 kB\nMemFree: 100 kB\nMemAvailable:   512 kB\n");
    dir.write("proc/cpuinfo", "processor : 0\nmodel name\t: Test CPU @ 2GHz  \nmodel name : second\n");
    dir.write("os-release", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    run.on("uname", "-r", "6.1.0-test\n");
    run.on("uname", "-m", "x86_64\n");
    run.on("systemd-detect-virt", "", "kvm\n");
    host.procRoot = dir.file("proc");
    host.osRelease = dir.file("os-release");
    host.run = run.runner();
    host.hostname = [] { return std::string("panel"); };
    host.addresses = [] { return std::vector<sysinfo::Address>{}; };
    host.localTime = [] { return std::string("2026-03-01 14:05:09 CET"); };
    host.disk = [](const std::string&) { return sysinfo::DiskUsage{1000, 250}; };
    host.sleep = [this](std::chrono::milliseconds) { dir.write("proc/stat", secondStat); };
    host.cpuCores = 3;
  }
};

TEST(Sysinfo, CollectsEveryFieldFromTheHost) {
  SysinfoHost f;
  auto c = sysinfo::Collect(f.host);
  ASSERT_EQ(c.error, "");
  const auto& in = c.info;
  EXPECT_EQ(in.Hostname, "panel");
  EXPECT_EQ(in.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(in.Kernel, "6.1.0-test");
  EXPECT_EQ(in.Architecture, "x86_64");
  EXPECT_EQ(in.Platform, "kvm");
  EXPECT_EQ(in.CPUModel, "Test CPU @ 2GHz");
  EXPECT_EQ(in.CPUCores, 3);
  EXPECT_EQ(in.ServerTime, "2026-03-01 14:05:09 CET");
  EXPECT_EQ(in.UptimeSeconds, 12345);
  EXPECT_DOUBLE_EQ(in.LoadAvg5, 1.25);
  EXPECT_DOUBLE_EQ(in.LoadAvg15, 2.0);
  EXPECT_DOUBLE_EQ(in.CPUPercent, 60.0);
  EXPECT_EQ(in.MemTotalBytes, 2048u * 1024);
  EXPECT_EQ(in.MemUsedBytes, 1536u * 1024);
  EXPECT_EQ(in.DiskTotalBytes, 1000u);
  EXPECT_EQ(in.DiskUsedBytes, 250u);
}

TEST(Sysinfo, ProgramsThatFailOrAreMissing) {
  SysinfoHost f;
  FakeRunner bare;  // no uname, no systemd-detect-virt
  f.host.run = bare.runner();
  auto c = sysinfo::Collect(f.host);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.info.Kernel, "");
  EXPECT_EQ(c.info.Architecture, "");
  EXPECT_EQ(c.info.Platform, "unknown");

  // A non-zero status with output keeps the output; nothing printed is "unknown".
  FakeRunner none;
  none.on("systemd-detect-virt", "", "none\n", 1);
  f.host.run = none.runner();
  EXPECT_EQ(sysinfo::Collect(f.host).info.Platform, "none");
  FakeRunner empty;
  empty.on("systemd-detect-virt", "", "  \n");
  f.host.run = empty.runner();
  EXPECT_EQ(sysinfo::Collect(f.host).info.Platform, "unknown");
}

TEST(Sysinfo, ProcessorShareStaysWithinBounds) {
  struct Case {
    sysinfo::CPUStat a, b;
    double want;
  } cases[] = {
      {{800, 1000}, {840, 1100}, 60},     // plain
      {{800, 1000}, {800, 1000}, 0},      // no tick between the samples
      {{800, 1000}, {700, 900}, 0},       // counters went backwards
      {{800, 1000}, {700, 1100}, 100},    // idle went backwards: all busy
      {{800, 1000}, {1000, 1100}, 0},     // more idle than total ticks
      {{0, 0}, {UINT64_MAX, UINT64_MAX}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sysinfo::cpuPercent(c.a, c.b), c.want) << c.a.total << "->" << c.b.total;

  // The counters of one sample add up without wrapping.
  auto s = sysinfo::parseCPUStat("cpu 18446744073709551615 1 1 1 1\n");
  EXPECT_EQ(s.total, UINT64_MAX);
  EXPECT_THROW(sysinfo::parseCPUStat("cpu0 1 2 3 4 5\ncpu 1 2 3\n"), std::runtime_error);
  EXPECT_THROW(sysinfo::parseCPUStat("cpu 1 2 x 4 5\n"), std::runtime_error);
}

TEST(Sysinfo, MemoryWithoutAvailableCountsAllAsUsed) {
  auto m = sysinfo::parseMemInfo("MemTotal: 100 kB\nMemFree: 50 kB\n");
  EXPECT_EQ(m.total, 102400u);
  EXPECT_EQ(m.used, 102400u);
  m = sysinfo::parseMemInfo("MemTotal: 100 kB\nMemAvailable: 400 kB\n");
  EXPECT_EQ(m.used, 0u);
  EXPECT_THROW(sysinfo::parseMemInfo("MemTotal: lots kB\n"), std::runtime_error);
}

TEST(Sysinfo, FailingStepsSayWhichAndStopTheCollection) {
  {
    SysinfoHost f;
    f.dir.write("proc/loadavg", "0.50 1.25\n");
    auto c = sysinfo::Collect(f.host);
    EXPECT_EQ(c.error, "reading load average: unexpected /proc/loadavg content: \"0.50 1.25\\n\"");
    EXPECT_EQ(c.info.UptimeSeconds, 12345);  // read before
    EXPECT_EQ(c.info.MemTotalBytes, 0u);     // never reached
  }
  {
    SysinfoHost f;
    f.dir.write("proc/uptime", "");
    EXPECT_EQ(sysinfo::Collect(f.host).error, "reading uptime: unexpected /proc/uptime content: \"\"");
  }
  {
    SysinfoHost f;
    f.host.procRoot = f.dir.file("nowhere");
    auto c = sysinfo::Collect(f.host);
    EXPECT_EQ(c.error, "reading uptime: open " + f.dir.file("nowhere") + "/uptime: no such file or directory");
  }
  {
    SysinfoHost f;
    f.secondStat = "intr 1 2\n";
    EXPECT_EQ(sysinfo::Collect(f.host).error, "reading CPU usage: no \"cpu \" line found in /proc/stat");
  }
  {
    SysinfoHost f;
    f.host.disk = [](const std::string&) -> sysinfo::DiskUsage { throw std::runtime_error("statfs /: denied"); };
    EXPECT_EQ(sysinfo::Collect(f.host).error, "reading disk usage: statfs /: denied");
  }
}

sysinfo::Address addr(const char* text) {
  sysinfo::Address a;
  a.hasMask = true;
  if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text, a.bytes.data()) != 1) throw std::runtime_error(text);
  return a;
}

TEST(Sysinfo, PrimaryAddresses) {
  using L = std::vector<sysinfo::Address>;
  EXPECT_EQ(sysinfo::primaryIPv4(L{addr("127.0.0.1"), addr("::1")}), "");
  EXPECT_EQ(sysinfo::primaryIPv4(L{addr("127.0.0.1"), addr("::ffff:192.0.2.7"), addr("198.51.100.1")}), "192.0.2.7");
  auto noMask = addr("203.0.113.9");
  noMask.hasMask = false;
  EXPECT_EQ(sysinfo::primaryIPv4(L{noMask, addr("198.51.100.1")}), "198.51.100.1");
  EXPECT_EQ(sysinfo::primaryIPv6(L{addr("fe80::1"), addr("::1"), addr("::ffff:192.0.2.7")}), "");
  EXPECT_EQ(sysinfo::primaryIPv6(L{addr("fe80::1"), addr("2001:db8:0:0::5"), addr("2001:db8::6")}), "2001:db8::5");
}

TEST(Sysinfo, RealHost) {
  auto c = sysinfo::Collect(sysinfo::DefaultHost());
  ASSERT_EQ(c.error, "");
  EXPECT_GT(c.info.MemTotalBytes, 0u);
  EXPECT_LE(c.info.MemUsedBytes, c.info.MemTotalBytes);
  EXPECT_GT(c.info.DiskTotalBytes, 0u);
  EXPECT_GE(c.info.CPUPercent, 0.0);
  EXPECT_LE(c.info.CPUPercent, 100.0);
  EXPECT_GT(c.info.UptimeSeconds, 0);
  EXPECT_GE(c.info.CPUCores, 1);
  EXPECT_FALSE(c.info.Platform.empty());
}

}  // namespace
