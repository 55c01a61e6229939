#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "panelcron/panelcron.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

const std::string header =
    "# Managed by tavrion (database table panel_cron): do not edit, use `tavrion panelCron` or the panel.\n"
    "# Rewritten in full on every change.\n";

using testing_support::ReadFile;

std::vector<std::string> names(const std::vector<panelcron::Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.Name);
  return out;
}

class PanelCron : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("panelcron"); }

  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (auto& r : db->Query("SELECT name FROM panel_cron ORDER BY created_at, name")) out.push_back(r.Str(0));
    return out;
  }
};

TEST_F(PanelCron, SeedCreatesTheTenDefaultsOnce) {
  const auto& d = panelcron::Defaults();
  std::vector<std::string> want = {"database-backup", "backup-remote-sync", "audit-prune",    "update-check",
                                   "alert-evaluate",  "fleet-report",       "bastion-prune",  "action-schedule",
                                   "fleet-prune",     "webhook-deliver"};
  EXPECT_EQ(names(d), want);
  EXPECT_EQ(panelcron::Seed(*db, false), want);
  for (const auto& j : d) {
    auto r = db->QueryRow("SELECT schedule, command, state FROM panel_cron WHERE name = ?", {j.Name});
    ASSERT_TRUE(r) << j.Name;
    EXPECT_EQ(r->Str(0), j.Schedule);
    EXPECT_EQ(r->Str(1), j.Command);
    EXPECT_EQ(r->Str(2), "enable");
  }
  EXPECT_EQ(db->QueryRow("SELECT schedule FROM panel_cron WHERE name = 'alert-evaluate'")->Str(0), "* * * * *");
  EXPECT_EQ(db->QueryRow("SELECT command FROM panel_cron WHERE name = 'audit-prune'")->Str(0), "audit prune --days=365");
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM panel_cron_seeded")->Int(0), 10);
  EXPECT_TRUE(panelcron::Seed(*db, false).empty());
  EXPECT_TRUE(panelcron::Seed(*db, true).empty());
}

TEST_F(PanelCron, OnlyNewNeverBringsBackADeletedDefault) {
  panelcron::Seed(*db, true);
  db->Exec("DELETE FROM panel_cron WHERE name = 'fleet-report'");
  // A default that a later release added: never seeded on this host.
  db->Exec("DELETE FROM panel_cron WHERE name = 'webhook-deliver'");
  db->Exec("DELETE FROM panel_cron_seeded WHERE name = 'webhook-deliver'");
  // An operator's own changes stay.
  db->Exec("UPDATE panel_cron SET schedule = '0 5 * * *', state = 'disable' WHERE name = 'update-check'");

  EXPECT_EQ(panelcron::Seed(*db, true), (std::vector<std::string>{"webhook-deliver"}));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM panel_cron WHERE name = 'fleet-report'")->Int(0), 0);
  auto r = db->QueryRow("SELECT schedule, state FROM panel_cron WHERE name = 'update-check'");
  EXPECT_EQ(r->Str(0), "0 5 * * *");
  EXPECT_EQ(r->Str(1), "disable");

  // Without the switch the deleted default comes back.
  EXPECT_EQ(panelcron::Seed(*db, false), (std::vector<std::string>{"fleet-report"}));
}

TEST_F(PanelCron, SeedRewritesOnlyTheKnownEarlierCommand) {
  panelcron::Seed(*db, true);
  for (auto [old, want] : {std::pair{"backup database create --keep=14", "backup database create"},
                           std::pair{"backup database create --keep=7", "backup database create --keep=7"}}) {
    db->Exec("UPDATE panel_cron SET command = ? WHERE name = 'database-backup'", {old});
    panelcron::Seed(*db, true);
    EXPECT_EQ(db->QueryRow("SELECT command FROM panel_cron WHERE name = 'database-backup'")->Str(0), want);
  }
}

TEST_F(PanelCron, SeedStopsAtTheFirstDatabaseError) {
  db->Exec("DROP TABLE panel_cron_seeded");
  try {
    panelcron::Seed(*db, true);
    FAIL() << "no error";
  } catch (const panelcron::SeedError& e) {
    EXPECT_NE(std::string(e.what()).find("panel_cron_seeded' doesn't exist"), std::string::npos) << e.what();
    EXPECT_TRUE(e.Created.empty());
  }
}

TEST(PanelCronRender, OneLinePerJobWithItsLogFile) {
  std::vector<panelcron::Job> jobs = {{"database-backup", "15 3 * * *", "backup database create", ""},
                                      {"x", "*/5 * * * *", "fleet report", "disable"}};
  EXPECT_EQ(panelcron::Render(jobs, "/quillbar/tavrion/logs"),
            header +
                "15 3 * * * root /usr/local/bin/tavrion backup database create "
                ">>/quillbar/tavrion/logs/panel-cron-database-backup.log 2>&1\n"
                "*/5 * * * * root /usr/local/bin/tavrion fleet report >>/quillbar/tavrion/logs/panel-cron-x.log 2>&1\n");
  EXPECT_EQ(panelcron::Render({}, "/l"), header);
}

TEST_F(PanelCron, SyncWritesTheEnabledRowsAndRemovesTheOlderFile) {
  testing_support::TempDir t;
  panelcron::Paths paths{t.file("tavrion-panel"), t.file("tavrion"), "/r/logs", nullptr};
  t.write("tavrion", "old file\n");
  t.write("tavrion-panel", "previous\n");
  db->Exec("INSERT INTO panel_cron (id, name, schedule, command, state, created_at) VALUES "
           "('1', 'b-later', '1 * * * *', 'fleet report', 'enable', '2026-01-02 00:00:00'), "
           "('2', 'z-first', '2 * * * *', 'update check', 'enable', '2026-01-01 00:00:00'), "
           "('3', 'a-later', '3 * * * *', 'alert evaluate', 'enable', '2026-01-02 00:00:00'), "
           "('4', 'off', '4 * * * *', 'fleet prune', 'disable', '2026-01-01 00:00:00')");
  panelcron::Sync(*db, paths);
  EXPECT_EQ(ReadFile(paths.CronFile),
            header + "2 * * * * root /usr/local/bin/tavrion update check >>/r/logs/panel-cron-z-first.log 2>&1\n" +
                "3 * * * * root /usr/local/bin/tavrion alert evaluate >>/r/logs/panel-cron-a-later.log 2>&1\n" +
                "1 * * * * root /usr/local/bin/tavrion fleet report >>/r/logs/panel-cron-b-later.log 2>&1\n");
  struct stat st{};
  ASSERT_EQ(::stat(paths.CronFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(paths.LegacyFile));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(t.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"tavrion-panel"}));

  // Everything disabled, no older file: the two comment lines and no error.
  db->Exec("UPDATE panel_cron SET state = 'disable'");
  panelcron::Sync(*db, paths);
  EXPECT_EQ(ReadFile(paths.CronFile), header);
}

TEST_F(PanelCron, SyncFailureLeavesNoTemporaryFile) {
  testing_support::TempDir t;
  t.write("tavrion", "old file\n");
  // The target is a directory: the rename fails after the file was written.
  std::filesystem::create_directories(t.file("tavrion-panel/inside"));
  panelcron::Paths paths{t.file("tavrion-panel"), t.file("tavrion"), "/r/logs", nullptr};
  try {
    panelcron::Sync(*db, paths);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("renaming onto " + paths.CronFile + ": ", 0), 0u) << e.what();
  }
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(t.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tavrion", "tavrion-panel"}));

  // An older file that cannot be removed, once the new one is in place.
  std::filesystem::remove_all(t.file("tavrion-panel"));
  std::filesystem::remove(t.file("tavrion"));
  std::filesystem::create_directories(t.file("tavrion/kept"));
  EXPECT_THROW(panelcron::Sync(*db, paths), panelcron::AfterWriteError);
  EXPECT_EQ(ReadFile(paths.CronFile), header);

  // No directory at all.
  panelcron::Paths nowhere{t.file("missing/tavrion-panel"), t.file("missing/tavrion"), "/r/logs", nullptr};
  EXPECT_THROW(panelcron::Sync(*db, nowhere), std::exception);
}

}  // namespace

// The folder is shared with the bastion and the web applications, which
// write there as their own users: it keeps its mode and owner, and only the
// tasks' logs become root's.
TEST_F(PanelCron, SyncMakesTheTaskLogsRootOnlyAndLeavesTheFolder) {
  testing_support::TempDir t;
  std::filesystem::create_directories(t.file("logs"));
  // Another user's and group's where this runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(t.file("logs").c_str(), 64051, 64052), 0);
  }
  ASSERT_EQ(::chmod(t.file("logs").c_str(), 02775), 0);
  struct stat before{};
  ASSERT_EQ(::stat(t.file("logs").c_str(), &before), 0);
  t.write("logs/panel-cron-old.log", "earlier output\n");
  ::chmod(t.file("logs/panel-cron-old.log").c_str(), 0644);
  panelcron::Paths paths{t.file("tavrion-panel"), t.file("tavrion"), t.file("logs"), nullptr};
  db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES "
           "('1', 'old', '1 * * * *', 'fleet report'), ('2', 'new', '2 * * * *', 'update check'), "
           "('3', 'bad', '2 * * * *', 'update check && id')");
  auto warnings = panelcron::Sync(*db, paths);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].substr(0, 12), "task \"bad\" l");
  struct stat st{};
  ASSERT_EQ(::stat(t.file("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  for (const char* f : {"logs/panel-cron-old.log", "logs/panel-cron-new.log"}) {
    ASSERT_EQ(::stat(t.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  EXPECT_EQ(ReadFile(t.file("logs/panel-cron-old.log")), "earlier output\n");
  EXPECT_FALSE(std::filesystem::exists(t.file("logs/panel-cron-bad.log")));
  EXPECT_EQ(ReadFile(paths.CronFile).find("&&"), std::string::npos);
}

// The system never writes a task's log but to make it root's before the
// task first runs: once the task is gone, that empty file goes too, and a
// log its runs wrote to stays, as does every other file of the folder.
TEST_F(PanelCron, SyncLeavesBehindOnlyTheLogsOfTasksThatExist) {
  testing_support::TempDir t;
  std::filesystem::create_directories(t.file("logs"));
  panelcron::Paths paths{t.file("tavrion-panel"), t.file("tavrion"), t.file("logs"), nullptr};
  db->Exec("INSERT INTO panel_cron (id, name, schedule, command, state) VALUES "
           "('1', 'on', '1 * * * *', 'fleet report', 'enable'), ('2', 'off', '2 * * * *', 'fleet report', 'disable'), "
           "('3', 'gone', '3 * * * *', 'fleet report', 'enable'), ('4', 'ran', '4 * * * *', 'fleet report', 'enable'), "
           "('5', 'fifo', '5 * * * *', 'fleet report', 'enable')");
  ASSERT_EQ(::mkfifo(t.file("logs/panel-cron-fifo.log").c_str(), 0600), 0);
  auto warnings = panelcron::Sync(*db, paths);  // a FIFO in a log's place holds nothing up
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("panel-cron-fifo.log is not a regular file"), std::string::npos) << warnings[0];
  t.write("logs/panel-cron-ran.log", "its output\n");
  t.write("logs/panel-cron-off.log", "");
  t.write("logs/panel-cron-Upper.log", "");
  t.write("logs/bastion-auth.log", "");
  ASSERT_EQ(::symlink(t.file("elsewhere").c_str(), t.file("logs/panel-cron-link.log").c_str()), 0);
  t.write("elsewhere", "");

  db->Exec("DELETE FROM panel_cron WHERE name IN ('gone', 'ran')");
  warnings = panelcron::Sync(*db, paths);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(t.file("logs"))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bastion-auth.log", "panel-cron-Upper.log", "panel-cron-fifo.log",
                                            "panel-cron-link.log", "panel-cron-off.log", "panel-cron-on.log",
                                            "panel-cron-ran.log"}));
  EXPECT_EQ(ReadFile(t.file("logs/panel-cron-ran.log")), "its output\n");
  EXPECT_TRUE(std::filesystem::exists(t.file("elsewhere")));
}
