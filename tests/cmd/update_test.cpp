#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/frame.hpp"
#include "cmd/update.hpp"
#include "host_fixture.hpp"

namespace {

using testing_support::TempDir;

using UpdateCommands = HostCommands;

using testing_support::ReadFile;

// The engine's answers come from a fake server; the install itself is
// tested with the engine. Here: what the commands make of it.
TEST_F(UpdateCommands, CheckApplyJournalAndWarnings) {
  TempDir t;
  selfupdate::Updater u;
  u.Product = "tavrion";
  u.LatestURL = "https://r/latest";
  std::string latest = "0.2.0";
  u.Fetch = [&](const std::string& url, std::chrono::seconds, std::size_t) {
    if (url != u.LatestURL) return updateengine::Response{404, ""};
    return updateengine::Response{200, R"({"success":true,"results":{"version":")" + latest +
                                         R"(","date":"2025-03-01","file":"https://r/z.zip","hash":"https://r/z.sha256"}})"};
  };
  cmd::UpdatePlaces at{t.file("update.log"), t.file("agent")};
  auto c = run([&] { cmd::updateCheck(u, "0.2.0"); });
  EXPECT_EQ(c.item()["available"], false);
  auto a = run([&] { cmd::updateApply(u, "0.2.0", at); });
  EXPECT_EQ(a.key, "already_up_to_date");
  EXPECT_EQ(a.msg, "already on version 0.2.0");
  EXPECT_EQ(ReadFile(at.journal), "");

  latest = "0.3.0";
  EXPECT_EQ(run([&] { cmd::updateCheck(u, "0.2.0"); }).item()["available"], true);
  // The zip is not served: the install fails and is journalled.
  a = run([&] { cmd::updateApply(u, "0.2.0", at); });
  EXPECT_EQ(a.key, "update_apply_failed");
  EXPECT_EQ(a.msg, "downloading release: https://r/z.zip returned HTTP 404");
  std::string line = ReadFile(at.journal);
  EXPECT_NE(line.find(" update 0.2.0 -> 0.3.0 FAILED duration=0s error=downloading release: https://r/z.zip returned HTTP 404\n"),
            std::string::npos)
      << line;

  // A download that gets no answer names its address, in the answer and in
  // the journal.
  auto served = u.Fetch;
  u.Fetch = [&](const std::string& url, std::chrono::seconds l, std::size_t cap) {
    if (url == "https://r/z.zip") throw updateengine::Error("read: time limit reached");
    return served(url, l, cap);
  };
  a = run([&] { cmd::updateApply(u, "0.2.0", at); });
  EXPECT_EQ(a.msg, "downloading release: https://r/z.zip: read: time limit reached");
  line = ReadFile(at.journal);
  EXPECT_NE(line.find(" FAILED duration=0s error=downloading release: https://r/z.zip: read: time limit reached\n"),
            std::string::npos)
      << line;
  u.Fetch = served;

  // An install that stopped after its swap is finished by the next run,
  // even though the running version is already the release's.
  t.write("pending", "0.3.0\n");
  u.PendingPath = t.file("pending");
  a = run([&] { cmd::updateApply(u, "0.3.0", at); });
  EXPECT_EQ(a.key, "update_apply_failed");  // it did try again

  u.Fetch = [](const std::string&, std::chrono::seconds, std::size_t) -> updateengine::Response {
    throw std::runtime_error("connection refused");
  };
  a = run([&] { cmd::updateCheck(u, "0.2.0"); });
  EXPECT_EQ(a.key, "update_check_failed");
  EXPECT_EQ(a.msg, "could not reach https://r/latest: connection refused");
}

}  // namespace
