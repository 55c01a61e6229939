#include <gtest/gtest.h>

#include <cmath>

#include "core/apperror/app_error.hpp"
#include "fixture.hpp"
#include "fleet/alertcmds.hpp"

using namespace fleet_test;

TEST(ParseDecimal, OnlyPlainDecimals) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"50", 50},  {"+7.5", 7.5}, {"-0.5", -0.5}, {".5", 0.5},  {"5.", 5},          {"1e2", 100},
      {"1E-1", 0.1}, {"", {}},    {"0x10", {}},   {"inf", {}},  {"Infinity", {}},  {"nan", {}},
      {"1e", {}},  {" 5", {}},    {"5 ", {}},     {"five", {}}, {"1,5", {}},       {".", {}},
      {"--1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fleet::parseDecimal(c.in), c.want);
  }
  EXPECT_TRUE(std::isinf(*fleet::parseDecimal("1e999")));
}

namespace {

class AlertCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("alertcmd");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;
  store::Db db = store::Open();
};
testing_support::TestDatabase* AlertCommands::db_ = nullptr;

}  // namespace

TEST_F(AlertCommands, ListLimitsScopeAndOpen) {
  db.Exec("INSERT INTO servers (id, name) VALUES ('p', 'prod1'), ('d', 'dev1')");
  db.Exec("INSERT INTO server_tags (server_id, tag) VALUES ('p', 'prod')");
  // 600 alerts on prod1, one a minute back; every third resolved; one on dev1.
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail, opened_at, resolved_at) "
          "SELECT CONCAT('a', seq), 'p', 'disk', 'warning', CONCAT('d', seq), UTC_TIMESTAMP() - INTERVAL seq MINUTE, "
          "IF(seq % 3 = 0, UTC_TIMESTAMP(), NULL) FROM seq_1_to_600");
  db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail) VALUES ('x', 'd', 'offline', 'danger', '')");
  struct Case {
    std::vector<std::string> flags;
    std::size_t want;
  } cases[] = {
      {{}, 100}, {{"--limit=0"}, 100}, {{"--limit=1000"}, 100}, {{"--limit=500"}, 500},
      {{"--limit=3", "--server=dev1"}, 1}, {{"--open", "--limit=500", "--server=prod1"}, 400},
      {{"--rbac-role=reader", "--rbac-scope=other", "--limit=500"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"alert", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Answer a = Tavrion(args);
    ASSERT_EQ(ErrorKey(a.env), "") << a.env;
    EXPECT_EQ(a.env["results"]["alert"].size(), c.want) << args.back();
  }
  Answer newest = Tavrion({"alert", "list", "--limit=3", "--rbac-role=reader", "--rbac-scope=prod"});
  auto items = newest.env["results"]["alert"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "a1");
  EXPECT_EQ(items[0]["server"], "prod1");
  EXPECT_TRUE(items[0]["resolved_at"].is_null());
  EXPECT_FALSE(items[2]["resolved_at"].is_null());  // a3
  EXPECT_EQ(RunTavrion({"alert", "list", "--server=dev1"}).out, "dev1\toffline\t\n");
}

TEST_F(AlertCommands, SettingsAndChanges) {
  db.Exec("DELETE FROM alert_settings");
  struct Case {
    const char* name;
    const char* value;
    const char* key;
    const char* msg;
  } refused[] = {
      {"disk", "60", "invalid_setting", "unknown threshold"},
      {"disk_pct", "49.9", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "100.5", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "lots", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "inf", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "nan", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "0x40", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"disk_pct", "1e999", "invalid_setting_value", "disk_pct must be between 50 and 100"},
      {"load_per_cpu", "0.4", "invalid_setting_value", "load_per_cpu must be between 0.5 and 100"},
      {"offline_minutes", "1", "invalid_setting_value", "offline_minutes must be between 2 and 1440"},
  };
  for (const Case& c : refused) {
    Answer a = Tavrion({"alert", "setSetting", std::string("--name=") + c.name, std::string("--value=") + c.value});
    EXPECT_EQ(ErrorKey(a.env), c.key) << c.value;
    EXPECT_EQ(a.env["errors"]["msg"], c.msg);
  }
  // An unknown name is refused before the database is opened.
  auto noDb = RunTavrion({"alert", "setSetting", "--name=disk", "--value=1", "--output=json"}, "",
                         {"TAVRION_DB_PORT=1"});
  EXPECT_EQ(testing_support::Envelope(noDb)["errors"]["key"], "invalid_setting");
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM alert_settings")->Int(0), 0);

  for (const char* v : {"50", "100"})
    EXPECT_EQ(ErrorKey(Tavrion({"alert", "setSetting", "--name=disk_pct", std::string("--value=") + v}).env), "");
  Answer set = Tavrion({"alert", "setSetting", "--name=offline_minutes", "--value=7.5"});
  EXPECT_EQ(set.env["results"]["alert_setting"][0], (json{{"name", "offline_minutes"}, {"value", 7.5}}));
  Answer shown = Tavrion({"alert", "settings", "--rbac-role=reader"});
  auto items = shown.env["results"]["alert_setting"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (json{{"default", 5}, {"max", 1440}, {"min", 2}, {"name", "offline_minutes"}, {"value", 7.5}}));
  EXPECT_EQ(items[1]["value"], 100);
  EXPECT_EQ(RunTavrion({"alert", "settings"}).out, "\n");

  for (int i = 0; i < 2; ++i) {  // also when no row exists
    auto r = RunTavrion({"alert", "setSetting", "--name=cert_days", "--value="});
    EXPECT_EQ(r.out, "restored\n");
  }
  Answer restored = Tavrion({"alert", "setSetting", "--name=disk_pct", "--value="});
  EXPECT_EQ(restored.env["results"]["alert_setting"][0], (json{{"name", "disk_pct"}, {"value", 90}}));
  EXPECT_FALSE(db.QueryRow("SELECT 1 FROM alert_settings WHERE name = 'disk_pct'"));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'alert.settings'")->Int(0), 6);
  EXPECT_EQ(db.QueryRow("SELECT detail FROM audit_log WHERE action = 'alert.settings' AND target = 'offline_minutes'")
                ->Str(0),
            "7.5");
}

TEST_F(AlertCommands, FailedRestoreIsAnErrorWithoutAudit) {
  long before = db.QueryRow("SELECT COUNT(*) FROM audit_log")->Int(0);
  auto open = [] {
    store::Db d = store::Open();
    // The delete of this connection fails: the table is out of its reach.
    d.Exec("SET SESSION TRANSACTION READ ONLY");
    d.Simple("START TRANSACTION READ ONLY");
    return d;
  };
  int audited = 0;
  fleet::Audit audit = [&](store::Db&, std::string_view, std::string_view, std::string_view) { ++audited; };
  try {
    fleet::setThreshold(open, "cert_days", "", audit);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "delete_failed");
  }
  EXPECT_EQ(audited, 0);
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log")->Int(0), before);
}
