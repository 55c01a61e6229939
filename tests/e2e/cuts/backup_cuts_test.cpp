// The backups' commands cut at each place between two of their steps: a
// dump (`backup database create` and its rotation), a restore, and the copy
// to another machine. After each cut, and after the next ordinary run, the
// folder holds only whole backups (each passes the restore's own check),
// `backup database list` shows nothing unfinished, the database holds the
// old content or the new one, the copy there holds only whole files, and
// nothing the cut run started is left running.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "cuts.hpp"
#include "dbbackup/dbbackup.hpp"
#include "schema_fixture.hpp"
#include "sshd_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace backup_cuts {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The places of a dump, in the order a run reaches them.
const char* const dumpPlaces[] = {"backup.dump_started", "backup.dump_written", "backup.dump_checked",
                                  "backup.dump_renamed"};

std::set<std::string> namesWhere(bool (*keep)(std::string_view)) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config::BackupDir(), ec))
    if (keep(e.path().filename().string())) out.insert(e.path().filename().string());
  return out;
}
std::set<std::string> regulars() { return namesWhere(dbbackup::IsBackupName); }
std::set<std::string> safetyCopies() { return namesWhere(dbbackup::IsSafetyCopyName); }
// What is not finished: dumps being written and the note of a restore.
std::set<std::string> unfinished() {
  return namesWhere([](std::string_view n) { return n.substr(0, dbbackup::unfinishedPrefix.size()) == dbbackup::unfinishedPrefix; });
}

void clearFolder() {
  fs::create_directories(config::BackupDir());
  for (const auto& e : fs::directory_iterator(config::BackupDir())) fs::remove_all(e.path());
}

// The text of a backup file, decompressed.
std::string textOf(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

proc::Result runTavrion(const std::vector<std::string>& args) { return testing_support::RunTavrion(args); }

// Each backup passes the restore's own check; the list names exactly the
// backups there, nothing unfinished.
void expectOnlyWholeBackups(const std::string& when) {
  dbbackup::Folder folder(config::BackupDir());
  auto all = regulars();
  for (const auto& n : safetyCopies()) all.insert(n);
  for (const auto& n : all) {
    try {
      folder.Verify(n);
    } catch (const std::exception& e) {
      ADD_FAILURE() << when << ": " << n << " is no whole backup: " << e.what();
    }
  }
  auto r = runTavrion({"backup", "database", "list", "--output=json"});
  auto env = testing_support::Envelope(r);
  std::set<std::string> listed;
  for (const auto& item : env["results"]["backups"]) listed.insert(item["name"].get<std::string>());
  EXPECT_EQ(listed, all) << when << ": " << r.out;
}

// Orphans of a killed run end as soon as they find their parent gone (a
// dump program killed with it, an ssh whose rsync went): waited for, then
// whatever is still there is a leftover.
void expectNothingLeft(const std::set<pid_t>& known = {}) {
  auto others = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (pid <= 0 || known.count(pid)) continue;
      std::string stat = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      char state = stat[close + 2];
      if (std::atoi(stat.c_str() + close + 4) == ::getpid() && state != 'Z') return false;
    }
    return true;
  };
  testing_support::waitFor(others, std::chrono::seconds(30));
  EXPECT_TRUE(cuts::Leftovers(known).empty()) << "processes left running";
}

// The second of a backup's name is taken once: a run starts in a second
// that no backup there is named after.
void nextSecond() {
  auto now = std::chrono::system_clock::now();
  std::string dir = config::BackupDir() + "/";
  if (!fs::exists(dir + dbbackup::NameFor(now)) && !fs::exists(dir + dbbackup::NameFor(now, true))) return;
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(1));
}

void expectInterrupted(const cuts::Cut& c, const cuts::Signal& sig) {
  if (sig.number == SIGKILL) return;
  auto env = testing_support::Envelope(c.run);
  EXPECT_EQ(env["errors"]["key"], "interrupted") << c.run.out;
  EXPECT_EQ(env["errors"]["msg"].get<std::string>().rfind(std::string("interrupted by SIG") + sig.name, 0), 0u)
      << c.run.out;
}

class BackupCuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cuts::AdoptOrphans();
    database = new testing_support::TestDatabase("cuts_backup");
    testing_support::ApplySchema();
    auto db = store::Open();
    // Enough that the dump program is still writing when the run is cut
    // at its first piece; dumped last, after every table of the schema.
    db.Exec("CREATE TABLE zz_cut_filler (id INT PRIMARY KEY, body TEXT)");
    for (int batch = 0; batch < 10; batch++) {
      std::string sql = "INSERT INTO zz_cut_filler VALUES ";
      for (int i = 0; i < 200; i++)
        sql += (i ? "," : "") + std::string("(") + std::to_string(batch * 200 + i) + ", REPEAT('" +
               std::to_string(i % 10) + "', 1000))";
      db.Exec(sql);
    }
    // Dumped first: a few KiB that come out (the dump program writes 4 KiB
    // at a time into a pipe), then a table the test can lock.
    db.Exec("CREATE TABLE a0_cut_first (body TEXT)");
    db.Exec("INSERT INTO a0_cut_first VALUES (REPEAT('x', 4500))");
    db.Exec("CREATE TABLE a1_cut_lock (id INT)");
    db.Exec("INSERT INTO a1_cut_lock VALUES (1)");
    db.Exec("CREATE TABLE cut_marker (v VARCHAR(32))");
    db.Exec("INSERT INTO cut_marker VALUES ('current')");
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  static std::string marker() {
    auto row = store::Open().QueryRow("SELECT v FROM cut_marker");
    return row ? row->Str(0) : "";
  }
  // A whole backup made by an ordinary run, under the given name.
  static void makeBackup(const std::string& name) {
    nextSecond();
    auto before = regulars();
    auto r = runTavrion({"backup", "database", "create", "--keep=100", "--output=json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& n : regulars())
      if (!before.count(n)) fs::rename(config::BackupDir() + "/" + n, config::BackupDir() + "/" + name);
  }
  static inline testing_support::TestDatabase* database = nullptr;
  TempDir scratch;
};

// `backup database create --keep=2` over four older backups: cut before
// the rename, nothing new is there; cut after it, the new backup is whole;
// a rotation cut half way is finished by the next run.
TEST_F(BackupCuts, Create) {
  CUTS_REQUIRE_CUT_POINTS();
  std::vector<std::string> places(std::begin(dumpPlaces), std::end(dumpPlaces));
  places.insert(places.end(), {"backup.old_deleted", "backup.rotated"});
  const std::vector<std::string> olds = {"tavrion-20240101-031500.sql.gz", "tavrion-20240102-031500.sql.gz",
                                         "tavrion-20240103-031500.sql.gz", "tavrion-20240104-031500.sql.gz"};
  clearFolder();
  makeBackup(olds[0]);
  for (std::size_t i = 1; i < olds.size(); i++)
    fs::copy_file(config::BackupDir() + "/" + olds[0], config::BackupDir() + "/" + olds[i]);
  const std::set<std::string> oldSet(olds.begin(), olds.end());
  auto saved = scratch.file("olds");
  fs::create_directories(saved);
  for (const auto& n : olds) fs::copy_file(config::BackupDir() + "/" + n, saved + "/" + n);

  for (const auto& place : places) {
    for (const auto& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(place + ":" + sig.name);
      // The dump and its check are undone by a signal; once checked, the
      // file is renamed and the signal waits.
      bool renamed = (place != "backup.dump_started" && place != "backup.dump_written" &&
                      place != "backup.dump_checked") ||
                     (place == "backup.dump_checked" && sig.number != SIGKILL);
      clearFolder();
      for (const auto& n : olds) fs::copy_file(saved + "/" + n, config::BackupDir() + "/" + n);
      nextSecond();
      auto c = cuts::RunCut({"backup", "database", "create", "--keep=2", "--output=json"}, place, sig,
                            scratch.file("mark"));
      cuts::ExpectCut(c, place, sig);
      expectInterrupted(c, sig);
      auto now = regulars();
      std::set<std::string> added;
      for (const auto& n : now)
        if (!oldSet.count(n)) added.insert(n);
      // Nothing new before the rename; after it, the new one whole.
      EXPECT_EQ(added.size(), renamed ? 1u : 0u);
      if (!renamed) {
EXPECT_EQ(now, oldSet);
}
      // The dump undone by the signal leaves nothing unfinished behind.
      if (sig.number != SIGKILL) {
EXPECT_TRUE(unfinished().empty());
}
      expectOnlyWholeBackups("after the cut");

      nextSecond();
      auto next = runTavrion({"backup", "database", "create", "--keep=2", "--output=json"});
      EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
      EXPECT_EQ(regulars().size(), 2u);
      EXPECT_TRUE(unfinished().empty());
      expectOnlyWholeBackups("after the next run");
      expectNothingLeft();
    }
  }

  // A dump program that is waiting on the database (a table locked), not
  // writing, when its run is killed: it would wait on, and dump into
  // nothing once the table is free. It goes with the run.
  {
    auto db = store::Open();
    db.Exec("LOCK TABLES a1_cut_lock WRITE");
    nextSecond();
    auto c = cuts::RunCut({"backup", "database", "create", "--keep=2", "--output=json"}, "backup.dump_started",
                          cuts::Kill()[0], scratch.file("mark"));
    cuts::ExpectCut(c, "backup.dump_started", cuts::Kill()[0]);
    expectNothingLeft();
    db.Exec("UNLOCK TABLES");
  }
}

// `backup database restore`: cut before its load, the database is as it
// was; once the load has begun, a signal waits for its end and the run says
// so; a run killed while loading leaves its note, and the next restore
// finishes it from the same safety copy, which still holds the database
// that was replaced.
TEST_F(BackupCuts, Restore) {
  CUTS_REQUIRE_CUT_POINTS();
  struct Place {
    const char* name;
    // What the database holds after a cut by SIGKILL, and by a signal
    // that the run defers or takes: "current", "backup" or "" (either, or
    // half of one: the note says so).
    const char* afterKill;
    const char* afterSignal;
  };
  const Place places[] = {
      {"backup.dump_started", "current", "current"}, {"backup.dump_checked", "current", "current"},
      {"restore.safety_copy_made", "current", "current"}, {"restore.noted", "current", "backup"},
      {"restore.load_started", "", "backup"},        {"restore.loaded", "backup", "backup"},
      {"restore.migrated", "backup", "backup"},
  };
  clearFolder();
  store::Open().Exec("UPDATE cut_marker SET v = 'backup'");
  const std::string chosen = "tavrion-20240201-031500.sql.gz";
  makeBackup(chosen);
  auto saved = scratch.file(chosen);
  fs::copy_file(config::BackupDir() + "/" + chosen, saved);

  for (const auto& p : places) {
    for (const auto& sig : cuts::KillAndHangUp()) {
      std::string place = p.name;
      SCOPED_TRACE(place + ":" + sig.name);
      clearFolder();
      fs::copy_file(saved, config::BackupDir() + "/" + chosen);
      store::Open().Exec("UPDATE cut_marker SET v = 'current'");
      nextSecond();
      auto c = cuts::RunCut({"backup", "database", "restore", "--name=" + chosen, "--confirm", "--output=json"}, place,
                            sig, scratch.file("mark"));
      cuts::ExpectCut(c, place, sig);
      expectInterrupted(c, sig);
      std::string want = sig.number == SIGKILL ? p.afterKill : p.afterSignal;
      if (!want.empty()) {
EXPECT_EQ(marker(), want);
}
      // Only a run killed once the database began to change leaves the note.
      bool noted = sig.number == SIGKILL && (place == "restore.noted" || place == "restore.load_started");
      EXPECT_EQ(unfinished().count(std::string(dbbackup::restoreNote)), noted ? 1u : 0u);
      expectOnlyWholeBackups("after the cut");

      nextSecond();
      auto next = runTavrion({"backup", "database", "restore", "--name=" + chosen, "--confirm", "--output=json"});
      EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
      EXPECT_EQ(marker(), "backup");
      EXPECT_TRUE(unfinished().empty());
      expectOnlyWholeBackups("after the next run");
      // The database that was replaced is still kept.
      bool kept = false;
      for (const auto& n : safetyCopies()) {
        std::string text = textOf(config::BackupDir() + "/" + n);
        auto at = text.find("INSERT INTO `cut_marker`");
        kept = kept || (at != std::string::npos && text.substr(at, text.find(';', at) - at).find("'current'") !=
                                                       std::string::npos);
      }
      EXPECT_TRUE(kept) << "no safety copy holds the database the restore replaced";
      expectNothingLeft();
    }
  }
  store::Open().Exec("UPDATE cut_marker SET v = 'current'");
}

// `backup remote sync` to a private sshd: cut before, during and after the
// copy, the other machine holds only whole backups (never a dump still
// being written here); the next run is not kept busy by the cut one's lock
// and copies everything.
TEST_F(BackupCuts, RemoteSync) {
  CUTS_REQUIRE_CUT_POINTS();
  TempDir t;
  testing_support::Sshd sshd(t);
  sshd.start();
  std::string remote = t.file("copies");
  fs::create_directories(remote);
  auto conf = runTavrion({"backup", "remote", "configure", "--host=localhost", "--port=" + sshd.port(), "--user=root",
                          "--path=" + remote, "--output=json"});
  ASSERT_EQ(conf.exitCode, 0) << conf.out;
  sshd.authorize(testing_support::Envelope(conf)["results"]["backup_remote"][0]["public_key"].get<std::string>());
  std::string mirror = remote + "/tavrion-backups";

  clearFolder();
  makeBackup("tavrion-20240301-031500.sql.gz");
  const std::string base = config::BackupDir() + "/tavrion-20240301-031500.sql.gz";
  // A dump being written, held by its writer: never copied.
  const std::string writing = ".unfinished-tavrion-20240302-031500.sql.gz.Ab12Cd";
  int held = ::open((config::BackupDir() + "/" + writing).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::write(held, "half", 4), 4);

  auto expectMirrorWhole = [&](bool all) {
    std::error_code ec;
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(mirror, ec)) {
      std::string n = e.path().filename().string();
      if (dbbackup::IsBackupName(n) || dbbackup::IsSafetyCopyName(n)) {
        there.insert(n);
        EXPECT_EQ(testing_support::ReadFile(e.path()), testing_support::ReadFile(config::BackupDir() + "/" + n))
            << n << " there is not the backup here";
      } else if (all) {
        ADD_FAILURE() << n << " was left there";
      }
      EXPECT_FALSE(dbbackup::IsUnfinishedName(n)) << n << " was copied";
    }
    if (all) {
EXPECT_EQ(there, regulars());
}
  };

  int day = 0;
  for (const char* place : {"sync.started", "sync.copying", "sync.copied"}) {
    for (const auto& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(std::string(place) + ":" + sig.name);
      // Something new to copy each time.
      char name[64];
      std::snprintf(name, sizeof name, "tavrion-202404%02d-031500.sql.gz", ++day);
      fs::copy_file(base, config::BackupDir() + "/" + name);
      auto c = cuts::RunCut({"backup", "remote", "sync", "--output=json"}, place, sig, scratch.file("mark"));
      cuts::ExpectCut(c, place, sig);
      expectInterrupted(c, sig);
      expectMirrorWhole(false);

      auto next = runTavrion({"backup", "remote", "sync", "--output=json"});
      EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
      expectMirrorWhole(true);
      expectNothingLeft({sshd.pid()});
    }
  }
  ::close(held);
}

}  // namespace backup_cuts
