// The SSH road whole (ssh_road.hpp): an operator's shell and files on the
// managed server through the bastion, and the panel's records of both.
#include "ssh_road.hpp"
#include "store/store.hpp"

using namespace road;

TEST(SshRoad, AnOperatorReachesTheServersShellAndFilesThroughTheBastion) {
  testing_support::TempDir tmp;
  SshRoad road(tmp);
  testing_support::TestDatabase db("e2essh");
  auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
  ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
  ASSERT_TRUE(road.startBroker());
  ASSERT_TRUE(road.startBastion());
  ASSERT_TRUE(road.startFront());
  // The server enrols, and its owner allows terminal sessions.
  ASSERT_TRUE(road.enrol("web1"));
  // An operator with a second factor and a key.
  Codes codes = road.addOperator("opera");
  // The agent's first report brings back the tunnel's address; it dials in.
  ASSERT_TRUE(road.startAgent("web1"));

  auto shell = road.client(road.ssh("opera", "web1"), "echo road-$((6*7)) as $(id -un)\nexit 5\n", codes);
  EXPECT_EQ(shell.exitCode, 5) << shell.out << shell.err << "\nbastion:\n" << road.bastion->output();
  EXPECT_NE(shell.err.find("Tavrion bastion: this session is recorded."), std::string::npos) << shell.err;
  EXPECT_NE(shell.out.find("Connected to web1 as opera. Session recorded.\r\n"), std::string::npos) << shell.out;
  EXPECT_NE(shell.out.find("road-42 as tavrion"), std::string::npos) << shell.out;

  tmp.write("up.txt", "through the road\n");
  tmp.write("batch", "put " + tmp.file("up.txt") + " up.txt\nls\n");
  auto files = road.client(road.sftp("opera", "web1", tmp.file("batch")), "", codes);
  EXPECT_EQ(files.exitCode, 0) << files.out << files.err << "\nbastion:\n" << road.bastion->output();
  EXPECT_EQ(readFile(road.home + "/up.txt"), "through the road\n");
  struct stat st {};
  EXPECT_EQ(::stat((road.home + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, serverUid);

  // Both sessions are in the panel's records, closed, with recordings.
  // (An end is reported once the client has gone: it may come a moment
  // after the client's own exit.)
  store::Db conn = store::Open();
  auto ended = [&] {
    return conn.QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE username = 'opera' AND server_name = 'web1' "
                         "AND ended_at IS NOT NULL")
        ->Int(0);
  };
  EXPECT_TRUE(waitFor([&] { return ended() == 2; })) << ended() << " sessions ended";
  std::size_t casts = 0;
  for (const auto& e : std::filesystem::directory_iterator("/quillbar/tavrion/recordings"))
    if (e.path().extension() == ".cast") {
      ++casts;
      std::string cast = readFile(e.path());
      EXPECT_TRUE(cast.find("road-42") != std::string::npos || cast.find("up.txt") != std::string::npos) << cast;
    }
  EXPECT_EQ(casts, 2u);

  road.agent->stop();
  road.front->stop();
  EXPECT_EQ(road.bastion->stop(), 0) << road.bastion->output();
  EXPECT_EQ(road.broker->stop(), 0) << road.broker->output();
}
