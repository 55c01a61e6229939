// The session commands: the recordings' rules through the package with a
// directory of the test's own, the rest as whole-program runs.
#include "bastion/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/apperror/app_error.hpp"
#include "fixture.hpp"
#include "planted.hpp"

namespace bastion_test {
namespace {

class SessionsTest : public Fixture {
 protected:
  // A session that started `daysAgo` days ago, ended or not.
  std::string session(const std::string& user, double daysAgo, bool ended, const std::string& ip = "10.0.0.1") {
    std::string id = secret::NewUUID();
    db->Exec("INSERT INTO bastion_sessions (id, username, server_name, ip, started_at, ended_at) VALUES "
             "(?, ?, 's', ?, NOW() - INTERVAL ? SECOND, IF(?, NOW() - INTERVAL ? SECOND, NULL))",
             {id, user, ip, static_cast<int64_t>(daysAgo * 86400), ended, static_cast<int64_t>(daysAgo * 86400) - 60});
    return id;
  }
  void record(const std::string& id, const std::string& content) {
    std::ofstream(rec.file(id + ".cast"), std::ios::binary) << content;
  }
  testing_support::TempDir rec;
};

TEST_F(SessionsTest, GetRecording) {
  std::string id = secret::NewUUID();
  record(id, "{\"version\": 2}\n[0.1, \"o\", \"hi\"]\n");
  bastion::Recording r = bastion::readRecording(rec.path(), id);
  EXPECT_EQ(r.content, "{\"version\": 2}\n[0.1, \"o\", \"hi\"]\n");
  EXPECT_FALSE(r.truncated);

  std::string exact = secret::NewUUID(), over = secret::NewUUID();
  record(exact, std::string(bastion::maxRecordingAnswer, 'x'));
  record(over, std::string(bastion::maxRecordingAnswer, 'x') + "y");
  r = bastion::readRecording(rec.path(), exact);
  EXPECT_EQ(r.content.size(), bastion::maxRecordingAnswer);
  EXPECT_FALSE(r.truncated);
  r = bastion::readRecording(rec.path(), over);
  EXPECT_EQ(r.content, std::string(bastion::maxRecordingAnswer, 'x'));
  EXPECT_TRUE(r.truncated);

  // The folder is the bastion's user's: what it leaves in a recording's
  // place (a link to a file only root reads, a FIFO, a device, a folder) is
  // no recording.
  auto noRecording = [&](const std::string& missing) {
    try {
      bastion::readRecording(rec.path(), missing);
      ADD_FAILURE() << missing;
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, "recording_not_found");
      EXPECT_EQ(e.Msg, "this session has no recording");
    }
  };
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    std::string planted = secret::NewUUID();
    testing_support::Plant plant(kind, rec.file(planted + ".cast"));
    ASSERT_TRUE(plant.made()) << std::strerror(errno);
    noRecording(planted);
  }
  noRecording(secret::NewUUID());
  // Ids of the wrong form never name a file, through the program as well.
  for (const std::string& bad : {std::string(36, 'A'), std::string("../") + std::string(33, 'a'), std::string(35, 'a'),
                                 std::string()}) {
    Answer a = Tavrion({"session", "get", "--id=" + bad});
    EXPECT_EQ(a.key(), "invalid_id") << bad;
    EXPECT_EQ(a.msg(), "not a session id");
  }
  // No such recording under the installed directory: refused, no audit.
  int64_t before = count("SELECT COUNT(*) FROM audit_log WHERE action = 'session.download'");
  EXPECT_EQ(Tavrion({"session", "get", "--id=" + id}).key(), "recording_not_found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'session.download'"), before);
}

TEST_F(SessionsTest, ListAndPrune) {
  db->Exec("DELETE FROM bastion_sessions");
  std::string recorded = session("ls", 0.1, true, "192.168.1.5");
  std::string linked = session("ls", 0.2, true);
  record(recorded, "x");
  ASSERT_EQ(::symlink(rec.file(recorded + ".cast").c_str(), rec.file(linked + ".cast").c_str()), 0);
  std::vector<text::json> items = bastion::listSessions(*db, 100, rec.path());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], recorded);  // newest first
  EXPECT_EQ(items[0]["recorded"], true);
  EXPECT_EQ(items[1]["recorded"], false);
  EXPECT_EQ(items[0]["ended_at"].is_string(), true);

  for (int i = 0; i < 503; ++i) session("many", 1 + i / 1000.0, false);
  for (auto [limit, want] : {std::pair{0, 100}, {501, 100}, {500, 500}, {-3, 100}, {1, 1}})
    EXPECT_EQ(bastion::listSessions(*db, limit, rec.path()).size(), static_cast<std::size_t>(want)) << limit;
  Answer a = Tavrion({"session", "list", "--limit=2"});
  ASSERT_EQ(a.key(), "") << a.out;
  text::json first = a.env["results"]["session"][0];
  EXPECT_EQ(first["id"], recorded);
  EXPECT_TRUE(first["ended_at"].is_string());
  EXPECT_FALSE(first.contains("country_code"));  // a private address
  EXPECT_TRUE(a.env["results"]["session"][1]["ended_at"].is_string());
  a = Tavrion({"session", "list", "--limit=5"});
  EXPECT_TRUE(a.env["results"]["session"][4]["ended_at"].is_null());

  db->Exec("DELETE FROM bastion_sessions");
  std::string old = session("pr", 91, true), kept = session("pr", 89, true), gone = session("pr", 95, true);
  std::string abandoned = session("pr", 100, false), live = session("pr", 3, false), fresh = session("pr", 0.5, false);
  record(old, "old");
  record(kept, "kept");
  record(live, "still being written");
  record(abandoned, "silent for days");
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rec.file(abandoned + ".cast").c_str(), times, 0), 0);
  // Its file already gone: the row goes all the same.
  EXPECT_EQ(bastion::pruneSessions(*db, 90, rec.path()), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id IN (?, ?)", {old, gone}), 0);
  EXPECT_FALSE(std::filesystem::exists(rec.file(old + ".cast")));
  EXPECT_TRUE(std::filesystem::exists(rec.file(kept + ".cast")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ? AND ended_at IS NULL", {live}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ? AND ended_at IS NULL", {fresh}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ? AND end_reason = 'daemon_restart'", {abandoned}),
            1);
  // The daemon's own end, when it comes after all, replaces the guess.
  ASSERT_EQ(Tavrion({"bastion", "sessionEnd", "--id=" + abandoned, "--bytes=77", "--reason=exit"}).key(), "");
  EXPECT_EQ(count("SELECT bytes FROM bastion_sessions WHERE id = ? AND end_reason = 'exit'", {abandoned}), 77);
  ASSERT_EQ(Tavrion({"bastion", "sessionEnd", "--id=" + abandoned, "--bytes=1", "--reason=again"}).key(), "");
  EXPECT_EQ(count("SELECT bytes FROM bastion_sessions WHERE id = ?", {abandoned}), 77);

  // Through the program (no recordings directory there): the counts and
  // the refusal. The abandoned session has ended by now and goes too.
  session("pr", 120, true);
  a = Tavrion({"session", "prune", "--days=90"});
  ASSERT_EQ(a.key(), "") << a.out;
  EXPECT_EQ(a.item(), text::json({{"pruned", 2}}));
  for (const char* days : {"--days=0", "--days=-1"}) {
    std::string before = snapshot();
    a = Tavrion({"session", "prune", days});
    EXPECT_EQ(a.key(), "invalid_days");
    EXPECT_EQ(a.msg(), "--days must be at least 1");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(SessionsTest, Info) {
  bastion::HostInfo none = bastion::readHostInfo(rec.path());
  EXPECT_EQ(none.fingerprint, "");
  EXPECT_EQ(none.port, "");
  rec.write("host_key.fingerprint", "SHA256:abc\n");
  rec.write("port", " 2222\r\n");
  bastion::HostInfo info = bastion::readHostInfo(rec.path());
  EXPECT_EQ(info.fingerprint, "SHA256:abc");
  EXPECT_EQ(info.port, "2222");
  // The folder is the bastion's user's: what it leaves in a file's place
  // is not read.
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove(rec.file("host_key.fingerprint"));
    testing_support::Plant plant(kind, rec.file("host_key.fingerprint"));
    ASSERT_TRUE(plant.made()) << std::strerror(errno);
    info = bastion::readHostInfo(rec.path());
    EXPECT_EQ(info.fingerprint, "");
    EXPECT_EQ(info.port, "2222");
  }
  Answer a = Tavrion({"session", "info"}, "", noDatabase);
  ASSERT_EQ(a.key(), "") << a.out;
  EXPECT_EQ(a.item(), text::json({{"fingerprint", ""}, {"port", ""}}));
}

}  // namespace
}  // namespace bastion_test
