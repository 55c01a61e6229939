#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "syspackages/syspackages.hpp"

namespace {

using testing_support::FakeRunner;

std::string policy(const std::string& installed, const std::string& candidate) {
  return "pkg:\n  Installed: " + installed + "\n  Candidate: " + candidate +
         "\n  Version table:\n *** " + installed + " 500\n        500 http://deb.example bookworm/main amd64 Packages\n";
}

TEST(SysPackages, ReportFromRecordedOutputs) {
  FakeRunner run;
  // Recorded from dpkg-query -W -f='${binary:Package}|${db:Status-Abbrev}|${Version}\n'.
  run.on("dpkg-query", "", [](const proc::Call& c) {
    proc::Ran r;
    r.started = true;
    r.exitCode = 0;
    const std::string& entry = c.args.at(2);
    if (entry == "php[0-9]*-fpm") {
      r.out = "php8.2-fpm|ii |8.2.7-1\nphp7.4-fpm|rc |7.4.33-1\nphp8.3-fpm|ii |8.3.1-1\n";
    } else if (entry == "libc6") {
      r.out = "libc6:amd64|ii |2.36-9+deb12u4\n";
    } else if (entry == "openssl") {
      r.out = "openssl|ii |\n";  // no version
    } else if (entry == "nginx" || entry == "nginx-again") {
      r.out = "nginx|ii |1.22.1-9\n";
    } else if (entry == "curl") {
      r.out = "curl|un |\n";
    } else {
      // Matches nothing: dpkg-query says so on standard error and fails.
      r.exitCode = 1;
      r.error = "exit status 1";
    }
    return r;
  });
  run.on("apt-cache", "", [](const proc::Call& c) {
    proc::Ran r;
    r.started = true;
    r.exitCode = 0;
    const std::string& name = c.args.at(1);
    if (name == "php8.2-fpm") r.out = policy("8.2.7-1", "8.2.7-1");
    else if (name == "php8.3-fpm") r.out = policy("8.3.1-1", "(none)");
    else if (name == "libc6") r.out = policy("2.36-9+deb12u4", "2.36-9+deb12u7");
    else if (name == "nginx") r.out = policy("1.22.1-9", "1.22.0-1");  // older still counts
    return r;
  });
  auto got = syspackages::Report({"nginx", "php[0-9]*-fpm", "Bad Entry", "mariadb-server", "openssl", "libc6",
                                  "nginx-again", "curl", "x;rm -rf /"},
                                 run.runner());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "nginx");
  EXPECT_TRUE(got[0].Upgradable);
  EXPECT_EQ(got[1].Name, "php8.2-fpm");
  EXPECT_FALSE(got[1].Upgradable);
  EXPECT_EQ(got[2].Name, "php8.3-fpm");
  EXPECT_EQ(got[2].Candidate, "");
  EXPECT_FALSE(got[2].Upgradable);
  EXPECT_EQ(got[3].Name, "libc6");
  EXPECT_EQ(got[3].Installed, "2.36-9+deb12u4");
  EXPECT_EQ(got[3].Candidate, "2.36-9+deb12u7");
  EXPECT_TRUE(got[3].Upgradable);
  for (const auto& c : run.calls()) {
    EXPECT_EQ(c.find("Bad Entry"), std::string::npos);
    EXPECT_EQ(c.find("rm -rf"), std::string::npos);
  }
  EXPECT_EQ(run.fullCalls.at(0).args,
            (std::vector<std::string>{"-W", "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n", "nginx"}));

  FakeRunner none;
  EXPECT_TRUE(syspackages::Report(syspackages::systemPackagesShown(), none.runner()).empty());
  EXPECT_EQ(syspackages::candidate("nginx", none.runner()), "");
}

TEST(SysPackages, RealHostReadOnly) {
  auto got = syspackages::Report({"libc6", "coreutils"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "libc6");
  EXPECT_FALSE(got[0].Installed.empty());
  EXPECT_EQ(got[0].Upgradable, !got[0].Candidate.empty() && got[0].Candidate != got[0].Installed);
}

TEST(SysPackages, RefreshFailure) {
  FakeRunner run;
  run.on("apt-get", "", "E: Could not get lock /var/lib/apt/lists/lock\n", 100);
  try {
    syspackages::Refresh(run.runner());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "apt-get update: exit status 100: E: Could not get lock /var/lib/apt/lists/lock");
  }
}

}  // namespace
