#include "dbbackup/dbbackup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>

#include "planted.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using dbbackup::Backup;
using dbbackup::Clock;
using dbbackup::Folder;
using dbbackup::Kind;
using testing_support::TempDir;

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

Clock::time_point at(int y, unsigned m, unsigned d, int h = 3, int mi = 15) {
  using namespace std::chrono;
  return sys_days{year{y} / m / d} + hours{h} + minutes{mi};
}

Kind kindOf(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const dbbackup::Error& e) {
    if (text) *text = e.what();
    return e.kind;
  }
  ADD_FAILURE() << "no failure";
  return Kind::Other;
}

std::vector<Backup> named(const std::vector<std::string>& names) {
  std::vector<Backup> out;
  for (const auto& n : names) out.push_back(Backup{n, 1, {}, false});
  return out;
}

TEST(Names, ListedOnlyWhenShapedAndOrderedSafetyCopiesFirst) {
  TempDir t;
  Folder f(t.path() + "/db");
  EXPECT_TRUE(f.List().empty());  // missing folder
  for (auto n : {"tavrion-20250101-031500.sql.gz", "tavrion-20250102-031500.sql.gz",
                 "tavrion-pre-restore-20250101-120000.sql.gz", "tavrion-pre-restore-20250103-120000.sql.gz",
                 "tavrion-20250103-031500.sql", "notes.txt", "tavrion-2025010-031500.sql.gz"})
    t.write(std::string("db/") + n, "x");
  ::mkdir(t.file("db/tavrion-20250104-031500.sql.gz").c_str(), 0700);
  std::vector<std::string> got;
  for (const auto& b : f.List()) got.push_back(b.Name + (b.PreRestore ? " pre" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"tavrion-pre-restore-20250103-120000.sql.gz pre",
                                           "tavrion-pre-restore-20250101-120000.sql.gz pre",
                                           "tavrion-20250102-031500.sql.gz", "tavrion-20250101-031500.sql.gz"}));
  for (auto bad : {"", "../x", "notes.txt", "tavrion-20250103-031500.sql", "/tavrion-20250101-031500.sql.gz",
                   "tavrion-20250101-031500.sql.gz/", "tavrion-2025010a-031500.sql.gz"}) {
    EXPECT_EQ(kindOf([&] { f.Delete(bad); }), Kind::InvalidName) << bad;
    EXPECT_EQ(kindOf([&] { f.Read(bad); }), Kind::InvalidName) << bad;
    EXPECT_EQ(kindOf([&] { f.Restore(bad); }), Kind::InvalidName) << bad;
  }
  EXPECT_EQ(kindOf([&] { f.Delete("tavrion-20300101-000000.sql.gz"); }), Kind::NotFound);
  EXPECT_EQ(dbbackup::NameFor(at(2025, 1, 2, 3, 15)), "tavrion-20250102-031500.sql.gz");
}

TEST(Rotation, AYearOfDailyBackups) {
  std::vector<std::string> names;
  using namespace std::chrono;
  for (sys_days d = sys_days{2024y / December / 31}; d >= sys_days{2024y / January / 1}; d -= days{1})
    names.push_back(dbbackup::NameFor(d + hours{3}));
  auto keep = dbbackup::DefaultRetention.Keep(named(names));
  std::set<std::string> want;
  for (int d = 25; d <= 31; d++) want.insert(dbbackup::NameFor(at(2024, 12, unsigned(d), 3, 0)));
  // Weeks 2025-W01 (31 December), 2024-W52, W51, W50: their Sundays.
  for (int d : {29, 22, 15}) want.insert(dbbackup::NameFor(at(2024, 12, unsigned(d), 3, 0)));
  for (unsigned m = 1; m <= 11; m++) {
    sys_days end = sys_days{2024y / month{m} / std::chrono::last};
    want.insert(dbbackup::NameFor(end + hours{3}));
  }
  EXPECT_EQ(keep, want);
}

TEST(Rotation, BucketsTable) {
  struct Case {
    const char* what;
    dbbackup::Retention r;
    std::vector<std::string> names;  // newest first
    std::set<std::string> kept;
  };
  const std::string a = "tavrion-20250101-120000.sql.gz", b = "tavrion-20241230-120000.sql.gz",
                    c = "tavrion-20241229-120000.sql.gz", sameDayNew = "tavrion-20250105-230000.sql.gz",
                    sameDayOld = "tavrion-20250105-010000.sql.gz", bad = "tavrion-20251301-000000.sql.gz";
  std::vector<Case> cases = {
      {"30 December 2024 is in 2025-W01", {0, 2, 0}, {a, b, c}, {a, c}},
      {"the newer of one day", {3, 0, 0}, {sameDayNew, sameDayOld}, {sameDayNew}},
      {"an impossible date is kept", {0, 0, 0}, {bad, a}, {bad}},
      {"a bucket of 0 is off", {0, 0, 1}, {a, b, c}, {a}},
      {"a full bucket stays full", {1, 0, 0}, {sameDayNew, a, b}, {sameDayNew}},
  };
  for (const auto& k : cases) EXPECT_EQ(k.r.Keep(named(k.names)), k.kept) << k.what;
}

TEST(Rotation, PruneAndRetainOnFiles) {
  TempDir t;
  Folder f(t.path());
  for (auto n : {"tavrion-20251301-000000.sql.gz", "tavrion-20250101-000000.sql.gz", "tavrion-20250102-000000.sql.gz",
                 "tavrion-pre-restore-20240101-000000.sql.gz"})
    t.write(n, "x");
  EXPECT_EQ(f.Retain({1, 0, 0}), 1);  // keeps the impossible date and 2 January
  EXPECT_FALSE(std::ifstream(t.file("tavrion-20250101-000000.sql.gz")).good());
  EXPECT_EQ(f.Prune(3), 0);
  EXPECT_EQ(f.Prune(1), 1);  // the impossible name sorts first and stays
  EXPECT_TRUE(std::ifstream(t.file("tavrion-20251301-000000.sql.gz")).good());
  EXPECT_TRUE(std::ifstream(t.file("tavrion-pre-restore-20240101-000000.sql.gz")).good());
}

TEST(Verify, Table) {
  TempDir t;
  Folder f(t.path());
  std::string good = gzipped("-- dump\nCREATE TABLE `t` (id int);\n" + std::string(200000, 'x'));
  std::string badTrailer = good;
  badTrailer[badTrailer.size() - 6] ^= 0x55;  // the checksum
  struct Case {
    const char* what;
    std::string content;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases = {
      {"good", good, ""},
      {"empty", "", "this file is not a valid backup: not a gzip file"},
      {"plain text", "CREATE TABLE t (id int);\n", "this file is not a valid backup: not a gzip file"},
      {"table after 64 KiB", gzipped(std::string(65536, '-') + "CREATE TABLE t"),
       "this file is not a valid backup: no table in it"},
      {"truncated", good.substr(0, good.size() / 2), "this file is not a valid backup: unexpected EOF"},
      {"corrupt trailer", badTrailer, "this file is not a valid backup: gzip: incorrect data check"},
  };
  for (const auto& c : cases) {
    t.write("tavrion-20250101-000000.sql.gz", c.content);
    std::string text;
    if (c.error.empty()) {
      EXPECT_NO_THROW(f.Verify("tavrion-20250101-000000.sql.gz")) << c.what;
      continue;
    }
    EXPECT_EQ(kindOf([&] { f.Verify("tavrion-20250101-000000.sql.gz"); }, &text), Kind::InvalidArchive) << c.what;
    EXPECT_EQ(text, c.error) << c.what;
  }
}

TEST(Read, SizeCapExactAndOneOver) {
  TempDir t;
  Folder f(t.path());
  const std::string n = "tavrion-20250101-000000.sql.gz";
  t.write(n, "");
  ASSERT_EQ(::truncate(t.file(n).c_str(), dbbackup::readMax), 0);
  EXPECT_EQ(f.Read(n).size(), static_cast<std::size_t>(dbbackup::readMax));
  ASSERT_EQ(::truncate(t.file(n).c_str(), dbbackup::readMax + 1), 0);
  EXPECT_EQ(kindOf([&] { f.Read(n); }), Kind::TooLarge);
}

// A backup's name in the folder, which a copy put back from elsewhere
// fills, may hold anything: only a regular file is read, verified or
// restored from, and the refusal says why.
TEST(Read, OnlyARegularFileIsABackup) {
  TempDir t;
  Folder f(t.path());
  const std::string n = "tavrion-20250101-000000.sql.gz";
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    testing_support::Plant plant(kind, t.file(n));
    if (!plant.made()) GTEST_SKIP() << "cannot make a " << kind.name << " here: " << std::strerror(errno);
    const std::function<void()> uses[] = {[&] { f.Read(n); }, [&] { f.Verify(n); }, [&] { f.Restore(n); }};
    for (const auto& use : uses) {
      std::string text;
      EXPECT_EQ(kindOf(use, &text), Kind::Other);
      EXPECT_EQ(text, t.file(n) + " " + kind.said);
    }
  }
  EXPECT_EQ(kindOf([&] { f.Read(n); }), Kind::NotFound);
}

// What stands in the place of a cut restore's note and is no regular file
// is no note, and a FIFO there with no writer holds nothing up.
TEST(Read, ARestoresNoteIsOnlyARegularFile) {
  TempDir t;
  Folder f(t.path());
  const std::string note = t.file(".unfinished-restore");
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    testing_support::Plant plant(kind, note);
    if (!plant.made()) GTEST_SKIP() << "cannot make a " << kind.name << " here: " << std::strerror(errno);
    EXPECT_FALSE(f.PendingRestore());
  }
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0) << std::strerror(errno);
  auto pending = std::async(std::launch::async, [&] { return f.PendingRestore().has_value(); });
  bool ended = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {  // let the reader go: a writer comes and goes
    int fd = ::open(note.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(ended) << "the note's FIFO held the read up";
  EXPECT_FALSE(pending.get());
}

TEST(Create, FailedDumpLeavesNothingAndExistingNameIsUntouched) {
  TempDir t;
  dbbackup::Host h;
  h.settings = [] { return config::Config{}; };
  h.dump = [](const config::Config&, const dbbackup::Writer& w) {
    w("CREATE TABLE half");
    throw dbbackup::Error(Kind::Other, "mariadb-dump: exit status 2: denied");
  };
  Folder f(t.path() + "/a/b", h);
  std::string text;
  kindOf([&] { f.Create(at(2025, 1, 1)); }, &text);
  EXPECT_EQ(text, "mariadb-dump: exit status 2: denied");
  EXPECT_TRUE(f.List().empty());
  struct stat st;
  ASSERT_EQ(::stat((t.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  h.dump = [](const config::Config&, const dbbackup::Writer& w) { w("CREATE TABLE t (id int);\n"); };
  Folder ok(t.path() + "/a/b", h);
  Backup b = ok.Create(at(2025, 1, 1));
  ASSERT_EQ(::stat((t.path() + "/a/b/" + b.Name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b.Size, st.st_size);
  ok.Verify(b.Name);
  std::string before = ok.Read(b.Name);
  EXPECT_THROW(ok.Create(at(2025, 1, 1)), dbbackup::Error);
  EXPECT_EQ(ok.Read(b.Name), before);
}

// Every name in the folder, dot-files included.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

dbbackup::Host fakeHost(std::function<void(const dbbackup::Writer&)> dump) {
  dbbackup::Host h;
  h.ready = nullptr;
  h.settings = [] { return config::Config{}; };
  h.dump = [dump](const config::Config&, const dbbackup::Writer& w) { dump(w); };
  return h;
}

// The dump is written under a name no reader takes for a backup and gets
// its own name only whole and checked: while it is being written the
// folder lists nothing new, and a dump that fails the restore's check (a
// database without a table) is no backup.
TEST(Create, ADumpIsABackupOnlyOnceWholeAndChecked) {
  TempDir t;
  std::vector<Backup> seen;
  std::vector<std::string> names;
  Folder* folder = nullptr;
  Folder f(t.path(), fakeHost([&](const dbbackup::Writer& w) {
             w("CREATE TABLE t (id int);\n");
             w(std::string(100000, 'x'));
             seen = folder->List();
             names = entries(t.path());
             w("INSERT INTO t VALUES (1);\n");
           }));
  folder = &f;
  Backup b = f.Create(at(2025, 1, 1));
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(dbbackup::IsUnfinishedName(names[0])) << names[0];
  EXPECT_EQ(names[0].rfind(".unfinished-" + b.Name + ".", 0), 0u) << names[0];
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{b.Name});
  f.Verify(b.Name);
  // Such a name is never one to restore.
  EXPECT_EQ(kindOf([&] { f.Restore(names[0]); }), Kind::InvalidName);

  std::string text;
  Folder empty(t.path(), fakeHost([](const dbbackup::Writer& w) { w("-- no tables\n"); }));
  EXPECT_EQ(kindOf([&] { empty.Create(at(2025, 1, 2)); }, &text), Kind::Other);
  EXPECT_EQ(text, "this file is not a valid backup: no table in it");
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{b.Name});
}

// A SIGTERM or SIGHUP that the command defers during the dump undoes it:
// nothing is left, and the failure says so.
TEST(Create, ADeferredSignalUndoesTheDump) {
  TempDir t;
  int pieces = 0;
  int pending = 0;
  auto h = fakeHost([&](const dbbackup::Writer& w) {
    w("CREATE TABLE t (id int);\n");
    pending = SIGTERM;
    for (int i = 0; i < 100; i++, pieces++) w("INSERT INTO t VALUES (1);\n");
  });
  h.interrupted = [&] { return pending; };
  Folder f(t.path(), h);
  std::string text;
  EXPECT_EQ(kindOf([&] { f.Create(at(2025, 1, 1)); }, &text), Kind::Interrupted);
  EXPECT_EQ(text, "interrupted by SIGTERM");
  EXPECT_EQ(pieces, 0);
  EXPECT_TRUE(entries(t.path()).empty());
}

// What a killed run left (an unfinished file that nobody holds) goes at the
// next dump; one that a run still going holds, and anything not ours, stay.
TEST(Create, TheNextDumpRemovesOnlyWhatAKilledRunLeft) {
  TempDir t;
  const std::string left = ".unfinished-tavrion-20250101-031500.sql.gz.Ab12Cd";
  const std::string live = ".unfinished-tavrion-pre-restore-20250101-031501.sql.gz.Zz99Yy";
  t.write(left, "half");
  t.write(live, "going");
  t.write(".unfinished-notes", "not ours");
  t.write(".tavrion-20250101-031500.sql.gz.Qq11Ww", "rsync's");
  int fd = ::open(t.file(live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Folder f(t.path(), fakeHost([](const dbbackup::Writer& w) { w("CREATE TABLE t (id int);\n"); }));
  EXPECT_TRUE(f.List().empty());
  Backup b = f.Create(at(2025, 1, 2));
  ::close(fd);
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{".tavrion-20250101-031500.sql.gz.Qq11Ww",
                                                         ".unfinished-notes", live, b.Name}));
  EXPECT_EQ(f.List().size(), 1u);
  EXPECT_TRUE(dbbackup::IsUnfinishedName(left));
  EXPECT_FALSE(dbbackup::IsUnfinishedName(".unfinished-notes"));
  EXPECT_FALSE(dbbackup::IsUnfinishedName(".unfinished-restore"));
  EXPECT_FALSE(dbbackup::IsUnfinishedName(".unfinished-tavrion-20250101-031500.sql.gz.Ab12C"));
}

// Against the private server: the real client programs.
class Database : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("dbbackup"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    database->Reset();
    auto db = store::Open();
    db.Exec("CREATE TABLE notes (id INT PRIMARY KEY, body TEXT)");
    db.Exec("INSERT INTO notes VALUES (1, 'first'), (2, 'second')");
  }
  static std::vector<std::string> bodies() {
    auto db = store::Open();
    std::vector<std::string> out;
    for (const auto& r : db.Query("SELECT body FROM notes ORDER BY id")) out.push_back(r.Str(0));
    return out;
  }
  static inline testing_support::TestDatabase* database = nullptr;
};

TEST_F(Database, DumpVerifyRestoreWithSafetyCopy) {
  TempDir t;
  // An inherited password must not shadow the configured one.
  ::setenv("MYSQL_PWD", "not-the-password", 1);
  Folder f(t.path());
  Backup b = f.Create(Clock::now());
  f.Verify(b.Name);
  store::Open().Exec("UPDATE notes SET body = 'changed' WHERE id = 1");
  Backup safety = f.Restore(b.Name);
  ::unsetenv("MYSQL_PWD");
  EXPECT_TRUE(safety.PreRestore);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second"}));
  // The safety copy holds the content replaced.
  store::Open().Exec("UPDATE notes SET body = 'again' WHERE id = 2");
  dbbackup::Host h;
  int sleeps = 0;
  h.sleep = [&](std::chrono::milliseconds) { sleeps++; };
  h.now = [] { return Clock::now() + std::chrono::hours(1); };
  Folder g(t.path(), h);
  g.Restore(safety.Name);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"changed", "second"}));
}

TEST_F(Database, FailedLoadPutsThePreviousDatabaseBack) {
  TempDir t;
  const std::string n = "tavrion-20250101-000000.sql.gz";
  t.write(n, gzipped("DROP TABLE notes;\nCREATE TABLE other (id INT);\nINSERT INTO missing VALUES (1);\n"));
  int minute = 0;
  dbbackup::Host h;
  h.now = [&] { return at(2025, 2, 1, 0, minute++); };
  Folder f(t.path(), h);
  for (int i = 0; i < 4; i++) t.write(dbbackup::NameFor(at(2024, 1, 1, 0, i), true), "x");
  std::string text;
  try {
    f.Restore(n);
    ADD_FAILURE() << "restored";
  } catch (const dbbackup::RestoreError& e) {
    text = e.what();
    EXPECT_TRUE(e.safety.PreRestore);
  }
  EXPECT_EQ(text.rfind("the restore failed, the previous database was put back: ", 0), 0u) << text;
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second"}));
  int copies = 0;
  for (const auto& b : f.List()) copies += b.PreRestore;
  EXPECT_EQ(copies, 3);
}

// A restore killed while loading left the database half loaded and its
// note: no dump is taken of such a database, and the next restore takes
// the cut one up again with the safety copy it had made (a new one would
// save the half-loaded database and push the real one out of the three).
TEST_F(Database, ARestoreCutWhileLoadingIsTakenUpAgain) {
  TempDir t;
  Folder f(t.path());
  Backup b = f.Create(Clock::now() - std::chrono::hours(1));
  const std::string safety = dbbackup::NameFor(Clock::now(), true);
  std::filesystem::copy_file(t.file(b.Name), t.file(safety));
  t.write(".unfinished-restore", b.Name + "\n" + safety + "\n");
  store::Open().Exec("DROP TABLE notes");
  ASSERT_TRUE(f.PendingRestore());
  EXPECT_EQ(f.PendingRestore()->safety, safety);

  std::string text;
  kindOf([&] { f.Create(Clock::now()); }, &text);
  EXPECT_EQ(text, "a restore of " + b.Name + " was cut off before it ended, so the database may be half loaded: " +
                      "run backup database restore again (the database it replaced is " + safety + ")");
  EXPECT_EQ(f.Restore(b.Name).Name, safety);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{b.Name, safety}));
  EXPECT_FALSE(f.PendingRestore());
  f.Create(Clock::now());
}

TEST_F(Database, MissingClientIsNamed) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  TempDir t;
  Folder f(t.path());
  std::string text;
  kindOf([&] { f.Create(Clock::now()); }, &text);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(text, "none of mariadb-dump, mysqldump is installed");
  EXPECT_TRUE(f.List().empty());
}

}  // namespace
