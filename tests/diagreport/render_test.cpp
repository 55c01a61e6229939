#include <gtest/gtest.h>

#include "diagreport/diagreport.hpp"

namespace {

TEST(Report, Render) {
  diagreport::Report r{"tavrion", "0.2.0", {}, {}};
  diag::Scrubber sc(true);
  auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
  std::string out = r.Render(sc, at);
  EXPECT_NE(out.find("== Findings ==\nno anomaly detected by the automatic checks\n"), std::string::npos);
  r.Find("INFO", "i");
  r.Find("ERROR", "e", "one\ntwo");
  r.Add("Config", "DB_PASS=abc\n");
  out = r.Render(sc, at);
  EXPECT_EQ(out,
            "Quillbar diagnostic report (format 1)\nproduct: tavrion 0.2.0\ngenerated: 2025-03-01T00:00:00Z\n"
            "privacy: secrets removed; domains, users, e-mails and IP addresses replaced by aliases (DOMAIN#1, IP#2...)\n"
            "\n== Findings ==\n[ERROR] e\n        one\n        two\n[INFO] i\n\n== Config ==\nDB_PASS=[REDACTED]\n"
            "\n== end of report ==\n");
  EXPECT_EQ(r.Count("ERROR"), 1);
}

}  // namespace
