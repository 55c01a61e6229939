// `tavrion db migrate` as a whole program. Every run happens in a child
// process with a private mount namespace whose /etc/cron.d is a temporary
// directory, so that no run can reach the host's cron files.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dbmigrate/dbmigrate.hpp"
#include "schema/schema.hpp"
#include "snapshot.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "child_process.hpp"
#include "support.hpp"

namespace {

constexpr uid_t nobody = 65534;

struct Outcome {
  int exitCode = -1;
  std::string out;
  text::json envelope() const { return text::ParseJSONOrThrow(out); }
};

// Runs tavrion with `cronDir` bound over /etc/cron.d, as root or as
// `asUser`, with `env` set for it.
Outcome runIsolated(const std::vector<std::string>& args, const std::string& cronDir, std::optional<uid_t> asUser = {},
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  auto child = testing_support::ChildProcess::Fork([&] {
    ::close(fds[0]);
    int code = 120;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(cronDir.c_str(), "/etc/cron.d", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(121);
    if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) ::_exit(122);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    try {
      auto r = testing_support::RunTavrion(args);
      std::string_view out = r.out;
      while (!out.empty()) {
        ssize_t n = ::write(fds[1], out.data(), out.size());
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      code = r.exitCode;
    } catch (...) {
    }
    ::_exit(code);
  });
  ::close(fds[1]);
  Outcome r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  r.exitCode = testing_support::ExitCode(child.wait());
  return r;
}

using testing_support::ReadFile;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DbMigrateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("dbmigrate_cmd"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override { database->Reset(); }
  static testing_support::TestDatabase* database;
  testing_support::TempDir cron;

  static Outcome migrate(const std::string& cronDir, std::optional<uid_t> asUser = {}) {
    return runIsolated({"db", "migrate", "--output=json"}, cronDir, asUser);
  }
  static void expectSuccess(const Outcome& r, const std::vector<std::string>& warnings = {}) {
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto e = r.envelope();
    EXPECT_EQ(e["success"], true);
    EXPECT_EQ(e["results"]["db"], text::json::array({{{"system_warnings", warnings}}}));
  }
  static void expectMigrateFailed(const Outcome& r, const std::string& msgStart) {
    EXPECT_EQ(r.exitCode, 1);
    auto e = r.envelope();
    EXPECT_EQ(e["success"], false);
    EXPECT_EQ(e["errors"]["code"], "db_error");
    EXPECT_EQ(e["errors"]["key"], "migrate_failed");
    std::string msg = e["errors"]["msg"];
    EXPECT_EQ(msg.rfind(msgStart, 0), 0u) << msg;
  }
};
testing_support::TestDatabase* DbMigrateCommand::database = nullptr;

TEST_F(DbMigrateCommand, AsRootCreatesTheSchemaAndTheScheduledTasks) {
  cron.write("tavrion", "* * * * * root /usr/local/bin/tavrion old\n");
  expectSuccess(migrate(cron.path()));

  store::Db db = store::Open();
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM schema_migrations")->Int(0), 29);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM panel_cron")->Int(0), 10);
  EXPECT_EQ(listDir(cron.path()), (std::vector<std::string>{"tavrion-panel"}));
  std::string file = ReadFile(cron.file("tavrion-panel"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 12);
  EXPECT_EQ(file.rfind("# Managed by tavrion (database table panel_cron)", 0), 0u) << file;
  EXPECT_NE(file.find("\n15 3 * * * root /usr/local/bin/tavrion backup database create >>" + config::Root() +
                      "/logs/panel-cron-database-backup.log 2>&1\n"),
            std::string::npos)
      << file;

  // A deleted default stays deleted, and the file follows the table.
  db.Exec("DELETE FROM panel_cron WHERE name = 'fleet-report'");
  expectSuccess(migrate(cron.path()));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM panel_cron")->Int(0), 9);
  EXPECT_EQ(ReadFile(cron.file("tavrion-panel")).find("fleet report"), std::string::npos);

  Outcome text = runIsolated({"db", "migrate"}, cron.path());
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, "schema up to date\n");
}

TEST_F(DbMigrateCommand, AnotherUserNeverTouchesTheScheduledTasks) {
  expectSuccess(migrate(cron.path(), nobody));
  store::Db db = store::Open();
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM schema_migrations")->Int(0), 29);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM panel_cron")->Int(0), 0);
  EXPECT_TRUE(listDir(cron.path()).empty());
}

TEST_F(DbMigrateCommand, TaskFailuresAreWarnings) {
  expectSuccess(migrate(cron.path(), nobody));
  store::Db db = store::Open();
  db.Exec("RENAME TABLE panel_cron_seeded TO seeded_away");
  expectSuccess(migrate(cron.path()), {"panel tasks: Error 1146 (42S02): Table '" + database->name() +
                                       ".panel_cron_seeded' doesn't exist"});
  EXPECT_TRUE(listDir(cron.path()).empty());

  db.Exec("RENAME TABLE seeded_away TO panel_cron_seeded");
  std::filesystem::create_directories(cron.file("tavrion-panel/x"));
  Outcome r = migrate(cron.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto warnings = r.envelope()["results"]["db"][0]["system_warnings"];
  ASSERT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_EQ(warnings[0].get<std::string>().rfind("panel cron file: renaming onto /etc/cron.d/tavrion-panel: ", 0), 0u)
      << r.out;
  EXPECT_EQ(listDir(cron.path()), (std::vector<std::string>{"tavrion-panel"}));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM panel_cron")->Int(0), 10);
}

TEST_F(DbMigrateCommand, RefusesASchemaFromANewerProgram) {
  expectSuccess(migrate(cron.path(), nobody));
  store::Db db = store::Open();
  db.Exec("INSERT INTO schema_migrations (version, name) VALUES (30, 'newer')");
  expectMigrateFailed(migrate(cron.path()),
                      "database is at migration 0030 but this binary only knows 0029: refusing to run an older binary "
                      "on a newer schema");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM panel_cron")->Int(0), 0);
}

TEST_F(DbMigrateCommand, AFailingFileIsNotRecordedAndTheNextRunTriesItAgain) {
  {
    store::Db db = store::OpenForMigration();
    auto list = dbmigrate::Load(schema::Files(), "migrations");
    list.resize(24);
    store::MigrationConn conn(db);
    dbmigrate::Apply(conn, store::MigrateLock, list);
  }
  store::Db db = store::Open();
  // File 0025 adds a column, then fills it from the sessions' server names.
  db.Exec("ALTER TABLE bastion_sessions DROP COLUMN server_name");
  expectMigrateFailed(migrate(cron.path(), nobody),
                      "migration 0025_session_account failed: Error 1054 (42S22): Unknown column 'b.server_name'");
  EXPECT_EQ(db.QueryRow("SELECT MAX(version) FROM schema_migrations")->Int(0), 24);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                        "AND TABLE_NAME = 'bastion_sessions' AND COLUMN_NAME = 'account_id'")
                ->Int(0),
            1);

  db.Exec("ALTER TABLE bastion_sessions ADD COLUMN server_name VARCHAR(80) NOT NULL AFTER username");
  expectSuccess(migrate(cron.path(), nobody));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM schema_migrations")->Int(0), 29);
  EXPECT_EQ(snapshot::Schema(db), snapshot::Fixture("final_schema.txt"));
}

TEST_F(DbMigrateCommand, ConnectionFailure) {
  Outcome r = runIsolated({"db", "migrate", "--output=json"}, cron.path(), {}, {{"TAVRION_DB_PORT", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  auto e = r.envelope();
  EXPECT_EQ(e["errors"]["code"], "db_error");
  EXPECT_EQ(e["errors"]["key"], "connection_failed");
  EXPECT_TRUE(listDir(cron.path()).empty());
}

}  // namespace
