#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include "cmd/backup.hpp"
#include "core/hostfile/hostfile.hpp"
#include "host_fixture.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

namespace {

using testing_support::TempDir;

class BackupCommands : public HostCommands {
 protected:
  // The runs' clock is the test's own (`day`), and so is the local time
  // zone that a failure's one notice a date goes by: nine hours east of
  // UTC, where 03:00 and 05:00 UTC fall on one date and 16:00 on the next.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    zone = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    HostCommands::SetUp();
    db->Exec("DELETE FROM backup_settings");
    db->Exec("DELETE FROM notifications");
    db->Exec("DELETE FROM users");
    db->Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'alice', 'a@example.org', 'x')");
  }
  void TearDown() override {
    HostCommands::TearDown();
    if (zone) ::setenv("TZ", zone->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> zone;
  dbbackup::Host host(bool fail = false) {
    dbbackup::Host h;
    h.ready = nullptr;
    h.settings = [] { return config::Config{}; };
    h.dump = [fail](const config::Config&, const dbbackup::Writer& w) {
      if (fail) throw dbbackup::Error(dbbackup::Kind::Other, "mariadb-dump: exit status 2: denied");
      w("CREATE TABLE t (id int);\n");
    };
    return h;
  }
  long long notifications() { return db->QueryRow("SELECT COUNT(*) FROM notifications WHERE type = 'backup_failed'")->Int(0); }
};

dbbackup::Clock::time_point day(int d, int h = 3) {
  using namespace std::chrono;
  return sys_days{2025y / January / d} + hours{h};
}

TEST_F(BackupCommands, CreateWithKeepPrunesAndAudits) {
  TempDir t;
  dbbackup::Folder f(t.path(), host());
  EXPECT_EQ(run([&] { cmd::backupDatabaseCreate(f, 0, day(9)); }).key, "invalid_keep");
  for (int d = 1; d <= 5; d++) f.Create(day(d));
  auto o = run([&] { cmd::backupDatabaseCreate(f, 2, day(9)); });
  EXPECT_EQ(o.item()["name"], "tavrion-20250109-030000.sql.gz");
  EXPECT_EQ(o.item()["pruned"], 4);
  EXPECT_EQ(f.List().size(), 2u);
  auto size = std::to_string(o.item()["size"].get<long long>());
  EXPECT_EQ(auditRows(), (std::vector<std::vector<std::string>>{
                             row("backup.create", "tavrion-20250109-030000.sql.gz", size + " bytes, 4 old removed")}));
}

TEST_F(BackupCommands, CreateAppliesTheStoredRotation) {
  TempDir t;
  dbbackup::Folder f(t.path(), host());
  for (int d = 1; d <= 5; d++) f.Create(day(d));
  run([&] { cmd::backupSettingsSet(1, 0, 0); });
  auto o = run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(9)); });
  EXPECT_EQ(o.item()["pruned"], 5);
  // The stored rotation out of reach: nothing is thinned.
  db->Exec("ALTER TABLE backup_settings RENAME TO backup_settings_away");
  o = run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(10)); });
  db->Exec("ALTER TABLE backup_settings_away RENAME TO backup_settings");
  EXPECT_EQ(o.item()["pruned"], 0);
  EXPECT_EQ(f.List().size(), 2u);
}

TEST_F(BackupCommands, FailedBackupNotifiesOncePerLocalDate) {
  TempDir t;
  dbbackup::Folder f(t.path(), host(true));
  auto o = run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(9)); });
  EXPECT_EQ(o.key, "backup_failed");
  EXPECT_EQ(o.msg, "mariadb-dump: exit status 2: denied");
  EXPECT_EQ(notifications(), 1);
  run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(9, 4)); });
  EXPECT_EQ(notifications(), 1);
  // The same date in UTC, the next one here.
  run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(9, 16)); });
  EXPECT_EQ(notifications(), 2);
  run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(11)); });
  EXPECT_EQ(notifications(), 3);
  EXPECT_TRUE(f.List().empty());
}

// A shutdown's SIGTERM during the dump undoes it: the run ends with its
// own failure (no file, the administrators told), not killed half way.
TEST_F(BackupCommands, ASignalDuringTheDumpEndsTheRunWithItsFailure) {
  TempDir t;
  dbbackup::Host h = host();
  h.dump = [](const config::Config&, const dbbackup::Writer& w) {
    w("CREATE TABLE t (id int);\n");
    ::raise(SIGTERM);
    w("INSERT INTO t VALUES (1);\n");
  };
  dbbackup::Folder f(t.path(), h);
  auto o = run([&] { cmd::backupDatabaseCreate(f, std::nullopt, day(9)); });
  EXPECT_EQ(o.key, "interrupted");
  EXPECT_EQ(o.msg, "interrupted by SIGTERM: no backup was made");
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
  EXPECT_EQ(notifications(), 1);
}

TEST_F(BackupCommands, SettingsTable) {
  struct Case {
    std::optional<int> d, w, m;
    std::string key;
    std::string want;  // the saved rotation
  } cases[] = {
      {std::nullopt, 2, std::nullopt, "", "7 2 12"},
      {-1, std::nullopt, std::nullopt, "invalid_retention", "7 2 12"},
      {0, 0, 0, "invalid_retention", "7 2 12"},
      {std::nullopt, std::nullopt, 366, "invalid_retention", "7 2 12"},
      {std::nullopt, std::nullopt, 365, "", "7 2 365"},
  };
  for (const auto& c : cases) {
    auto o = run([&] { cmd::backupSettingsSet(c.d, c.w, c.m); });
    EXPECT_EQ(o.key, c.key);
    auto g = run([] { cmd::backupSettingsGet(); });
    auto it = g.item();
    EXPECT_EQ(std::to_string(it["daily"].get<int>()) + " " + std::to_string(it["weekly"].get<int>()) + " " +
                  std::to_string(it["monthly"].get<int>()),
              c.want);
  }
  EXPECT_EQ(run([] { cmd::backupSettingsSet(0, 0, 0); }).msg,
            "keeping nothing would delete every backup: at least one count must be above 0");
  EXPECT_EQ(run([] { cmd::backupSettingsSet(-1, 1, 1); }).msg, "each count must be between 0 and 365");
}

TEST_F(BackupCommands, RefusalsAndExport) {
  TempDir t;
  dbbackup::Folder f(t.path(), host());
  EXPECT_EQ(run([&] { cmd::backupDatabaseRestore(f, "../x", false); }).key, "confirmation_required");
  EXPECT_EQ(run([&] { cmd::backupDatabaseDelete(f, ""); }).key, "invalid_backup_name");
  EXPECT_EQ(run([&] { cmd::backupDatabaseDelete(f, "tavrion-20250101-000000.sql.gz"); }).key, "backup_not_found");
  auto b = f.Create(day(1));
  auto o = run([&] { cmd::backupDatabaseExport(f, b.Name); });
  std::string b64 = o.item()["content_base64"];
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  raw.resize(static_cast<std::size_t>(n - std::count(b64.end() - 2, b64.end(), '=')));
  EXPECT_EQ(raw, f.Read(b.Name));
  ASSERT_EQ(::truncate(t.file(b.Name).c_str(), dbbackup::readMax + 1), 0);
  EXPECT_EQ(run([&] { cmd::backupDatabaseExport(f, b.Name); }).key, "backup_too_large");
  auto l = run([&] { cmd::backupDatabaseList(f); });
  EXPECT_EQ(l.item()["pre_restore"], false);
  EXPECT_EQ(l.item()["created_at"].get<std::string>().size(), 19u);
}

TEST_F(BackupCommands, RemoteDestination) {
  TempDir t;
  testing_support::FakeRunner fake;
  fake.on("ssh-keygen", "", [&](const proc::Call& c) {
    t.write("ssh/backup_rsync", "private");
    t.write("ssh/backup_rsync.pub", "ssh-ed25519 AAAAC3Nz tavrion-backup-sync\n");
    proc::Ran r;
    r.started = true;
    r.exitCode = 0;
    (void)c;
    return r;
  });
  backupremote::Remote r({t.file("config/backup-remote.conf"), t.file("ssh"), t.file("backup")}, fake.runner());
  auto textOf = [](auto f) {
    cmd::settings().outputFormat = "text";
    testing::internal::CaptureStdout();
    f();
    cmd::settings().outputFormat = "json";
    return testing::internal::GetCapturedStdout();
  };

  auto o = run([&] { cmd::backupRemoteShow(r); });
  EXPECT_TRUE(o.env["results"]["backup_remote"].empty());
  EXPECT_EQ(textOf([&] { cmd::backupRemoteShow(r); }), "no remote destination configured\n");
  // Nothing configured: the nightly run succeeds and starts no program.
  o = run([&] { cmd::backupRemoteSync(r, day(9)); });
  EXPECT_EQ(o.item()["synced"], false);
  EXPECT_TRUE(fake.calls().empty());

  o = run([&] { cmd::backupRemoteConfigure(r, {"127.0.0.1", "22", "copy", "/srv"}); });
  EXPECT_EQ(o.key, "invalid_remote");
  EXPECT_EQ(o.msg, "the host cannot be this machine");
  EXPECT_FALSE(std::filesystem::exists(t.file("config/backup-remote.conf")));

  backupremote::Config c{"localhost", "2222", "copy", "/srv/copies"};
  o = run([&] { cmd::backupRemoteConfigure(r, c); });
  EXPECT_EQ(o.item(), (text::json{{"host", "localhost"}, {"port", "2222"}, {"user", "copy"}, {"path", "/srv/copies"},
                                  {"public_key", "ssh-ed25519 AAAAC3Nz tavrion-backup-sync"}}));
  EXPECT_EQ(textOf([&] { cmd::backupRemoteConfigure(r, c); }),
            "destination saved — add this public key to its authorized_keys:\n"
            "ssh-ed25519 AAAAC3Nz tavrion-backup-sync\n");
  EXPECT_EQ(fake.calls().size(), 1u);  // the key pair is made once
  o = run([&] { cmd::backupRemoteShow(r); });
  EXPECT_EQ(o.item()["public_key"], "ssh-ed25519 AAAAC3Nz tavrion-backup-sync");

  // A run already going: this one is refused, starts nothing and notifies
  // no one (the run that is going reports its own outcome).
  {
    hostfile::Lock going(t.file("ssh/sync.lock"));
    std::size_t before = fake.calls().size();
    o = run([&] { cmd::backupRemoteSync(r, day(9)); });
    EXPECT_EQ(o.key, "busy");
    EXPECT_EQ(o.msg, "another remote copy is running, try again in a moment");
    EXPECT_EQ(fake.calls().size(), before);
    EXPECT_EQ(notifications(), 0);
  }

  fake.onStderr("rsync", "", "ssh: connect to host localhost port 2222: Connection refused\n", 255);
  o = run([&] { cmd::backupRemoteSync(r, day(9)); });
  EXPECT_EQ(o.key, "remote_sync_failed");
  run([&] { cmd::backupRemoteSync(r, day(9, 5)); });
  EXPECT_EQ(notifications(), 1);
  auto n = db->QueryRow("SELECT params FROM notifications WHERE type = 'backup_failed'");
  EXPECT_EQ(text::ParseJSONOrThrow(n->Str(0))["error"],
            "remote copy: rsync: exit status 255: ssh: connect to host localhost port 2222: Connection refused");
  fake.on("rsync", "", "", 0);
  o = run([&] { cmd::backupRemoteSync(r, day(10)); });
  EXPECT_EQ(o.item()["synced"], true);

  // Settings edited by hand into a bad shape never reach rsync.
  t.write("config/backup-remote.conf", "HOST =localhost\nUSER=copy\nPATH=/srv\n");
  std::size_t calls = fake.calls().size();
  o = run([&] { cmd::backupRemoteSync(r, day(11)); });
  EXPECT_EQ(o.msg, "the host must be a name or an address");
  EXPECT_EQ(fake.calls().size(), calls);
  EXPECT_EQ(notifications(), 2);

  EXPECT_EQ(textOf([&] { cmd::backupRemoteDelete(r); }), "destination removed\n");
  EXPECT_TRUE(std::filesystem::exists(t.file("ssh/backup_rsync")));
  EXPECT_TRUE(run([&] { cmd::backupRemoteShow(r); }).env["results"]["backup_remote"].empty());
  EXPECT_EQ(auditRows(), (std::vector<std::vector<std::string>>{
                             row("backup.remoteConfigure", "localhost", "copy@localhost:/srv/copies"),
                             row("backup.remoteConfigure", "localhost", "copy@localhost:/srv/copies"),
                             row("backup.remoteSync", "localhost", ""), row("backup.remoteDelete", "", "")}));
}

}  // namespace
