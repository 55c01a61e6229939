// The web file manager's upload with `bastion serve` killed between two of
// its steps, on the whole road (the real broker, agent and sftp-server):
// the path holds what it held before, the temporary the cut left is never
// listed, and the next session's listing of its folder removes it (after a
// restart the daemon knows nothing of the cut: the listing finds it).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cuts.hpp"
#include "ssh_road.hpp"

namespace {

using namespace road;
namespace fs = std::filesystem;

struct Http {
  int status = 0;
  std::string body;
};

// A request to the bastion's web socket, as the front passes it on.
Http curl(const std::string& sock, const std::string& path, std::vector<std::string> extra,
          const std::string& session = "") {
  proc::Spec s;
  s.argv = {"/usr/bin/curl", "-s", "--unix-socket", sock, "-H", "Origin: http://web.test", "-w", "\n%{http_code}"};
  if (!session.empty()) s.argv.insert(s.argv.end(), {"-H", "X-Files-Session: " + session});
  s.argv.insert(s.argv.end(), extra.begin(), extra.end());
  s.argv.push_back("http://web.test" + path);
  s.timeout = 60s;
  auto r = proc::Run(s);
  Http h;
  auto nl = r.out.rfind('\n');
  h.status = nl == std::string::npos ? 0 : std::atoi(r.out.c_str() + nl + 1);
  h.body = nl == std::string::npos ? r.out : r.out.substr(0, nl);
  return h;
}

std::vector<std::string> unfinishedIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tavrion-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

TEST(FilesUploadCuts, TheDaemonKilledMidUploadLeavesThePathAsItWas) {
  CUTS_REQUIRE_CUT_POINTS();
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  testing_support::TempDir tmp;
  SshRoad road(tmp);
  testing_support::TestDatabase db("e2ecutsfiles");
  auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
  const std::string sock = tmp.file("run/web.sock"), mark = tmp.file("mark");
  const std::vector<std::string> flags = {"--web-socket=" + sock, "--web-socket-group=root"};
  ASSERT_TRUE(road.startBroker());
  ASSERT_TRUE(road.startFront());
  ASSERT_TRUE(road.enrol("web1"));
  // Two operators: each token takes a second-factor code of a step no
  // code of its operator took before, and each has three at hand.
  std::vector<std::pair<std::string, Codes>> ops;
  for (const char* name : {"opera", "operb"}) ops.emplace_back(name, road.addOperator(name));
  std::size_t opens = 0;

  // A file session on the bastion running now; its id.
  auto open = [&] {
    auto& [op, codes] = ops[opens++ % ops.size()];
    auto r = testing_support::RunTavrion(
        {"terminal", "token", "--kind=files", "--username=" + op, "--server=web1", "--output=json"},
        codes.next() + "\n");
    std::string token;
    try {
      token = text::ParseJSONOrThrow(r.out)["results"].begin().value()[0].value("token", "");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(token.empty()) << r.out << r.err;
    auto h = curl(sock, "/files-api/open", {"-X", "POST", "--data-binary", "{\"token\":\"" + token + "\"}"});
    EXPECT_EQ(h.status, 200) << h.body;
    try {
      return text::ParseJSONOrThrow(h.body).value("session", "");
    } catch (const std::exception&) {
      return std::string();
    }
  };
  // The bastion started again, cut at `place` when one is given; true once
  // the agent is back.
  auto restart = [&](const std::string& place) {
    if (road.bastion) road.bastion->stop();
    std::vector<std::string> env;
    if (!place.empty()) env = {"TAVRION_CUT_AT=" + place + ":KILL", "TAVRION_CUT_AT_MARK=" + mark};
    if (!road.startBastion(flags, env)) return false;
    return road.agent ? road.agentConnected("web1") : road.startAgent("web1");
  };

  const std::string original = "seventeen bytes!\n";
  {
    std::ofstream body(tmp.file("body"), std::ios::binary);
    std::string chunk(1 << 20, 'u');
    for (int i = 0; i < 8; ++i) body << chunk;
  }
  // Cut a megabyte into the body, or with all of it written and closed.
  struct Row {
    const char* place;
    int nth;
    const char* name;
    bool replace;
  } rows[] = {
      {"files.upload_chunk_written", 4, "fresh", false},
      {"files.upload_chunk_written", 4, "kept", true},
      {"files.upload_written", 1, "whole", true},
  };
  // What the row before left, seen by the listing of the next session (on
  // the bastion of the next row, which is cut only in an upload).
  const Row* before = nullptr;
  auto listedAfter = [&](const Row& row, const std::string& session) {
    SCOPED_TRACE(std::string("after ") + row.place + " " + row.name);
    const std::string target = road.home + "/" + row.name;
    auto list = curl(sock, "/files-api/list?path=" + road.home, {}, session);
    ASSERT_EQ(list.status, 200) << list.body;
    json listing = text::ParseJSONOrThrow(list.body);
    std::vector<std::string> names;
    for (auto& e : listing["entries"]) names.push_back(e["name"]);
    for (const auto& n : names) EXPECT_EQ(n.rfind(".tavrion-", 0), std::string::npos) << list.body;
    EXPECT_EQ(std::count(names.begin(), names.end(), row.name), row.replace ? 1 : 0) << list.body;
    EXPECT_TRUE(unfinishedIn(road.home).empty());
    if (row.replace) {
      EXPECT_TRUE(readFile(target) == original);
    }
  };
  for (const auto& row : rows) {
    const std::string place = row.place;
    SCOPED_TRACE(place + " " + row.name);
    const std::string target = road.home + "/" + row.name;
    if (row.replace) {
      std::ofstream(target) << original;
      ASSERT_EQ(::chown(target.c_str(), serverUid, serverUid), 0);
    }
    ASSERT_TRUE(restart(place + "@" + std::to_string(row.nth)));
    std::string id = open();
    if (before) listedAfter(*before, id);
    fs::remove(mark);
    curl(sock, "/files-api/upload?path=" + target + (row.replace ? "&overwrite=1" : ""), {"-T", tmp.file("body")}, id);
    EXPECT_TRUE(waitFor([&] { return !road.bastion->running(); }, 30s)) << "the bastion was not cut";
    EXPECT_NE(readFile(mark).find(place), std::string::npos) << place << " was never reached\n" << road.bastion->output();
    // The path as it was, the cut's temporary beside it.
    if (row.replace)
      EXPECT_TRUE(readFile(target) == original) << fs::file_size(target) << " bytes";
    else
      EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(unfinishedIn(road.home).size(), 1u);
    before = &row;
  }
  ASSERT_TRUE(restart(""));
  std::string last = open();
  listedAfter(*before, last);
  curl(sock, "/files-api/close", {"-X", "POST"}, last);
  road.agent->stop();
  road.front->stop();
  EXPECT_EQ(road.bastion->stop(), 0) << road.bastion->output();
  EXPECT_EQ(road.broker->stop(), 0) << road.broker->output();
}

}  // namespace
