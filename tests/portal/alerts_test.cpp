#include "core/text/text.hpp"
#include "fleet/alertcmds.hpp"
#include "portal/alerts.hpp"
#include "portal_fixture.hpp"

namespace {

// Three servers: two devices of acme and one of beta; the shared one is only
// assigned to acme by an administrator.
class PortalAlertsTest : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    addAccount("a1", "acme");
    addAccount("a2", "beta");
    addAccount("a3", "look", "viewer");
    db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'acme.db', 'a1'),"
             " ('s3', 'beta.web', 'a2'), ('s4', 'shared', NULL)");
    db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', 's1'), ('a1', 's2'), ('a1', 's4')");
  }
  // An alert opened `ago` seconds back, resolved when `resolved`.
  void addAlert(const std::string& server, const std::string& kind, int ago, bool resolved) {
    db->Exec("INSERT INTO alerts (id, server_id, kind, severity, detail, opened_at, resolved_at)"
             " VALUES (?, ?, ?, 'warning', ?, NOW() - INTERVAL ? SECOND, IF(?, NOW(), NULL))",
             {secret::NewUUID(), server, kind, kind + " detail", ago, resolved});
  }
};

TEST_F(PortalAlertsTest, OwnDevicesOnlyOpenFirstThenLatestClosed) {
  EXPECT_TRUE(portal::accountAlerts(*db, "a1").empty());
  for (int i = 0; i < 120; ++i) addAlert(i % 2 ? "s1" : "s2", "disk", 1000 + i, true);
  addAlert("s1", "offline", 5000, false);
  addAlert("s2", "memory", 10, false);
  addAlert("s1", "load", 3000, false);
  // Another account's device and a server that is only assigned.
  addAlert("s3", "disk", 1, false);
  addAlert("s4", "disk", 1, false);

  auto items = portal::accountAlerts(*db, "a1");
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items[0]["kind"], "memory");
  EXPECT_EQ(items[0]["device"], "db");
  EXPECT_EQ(items[1]["kind"], "load");
  EXPECT_EQ(items[2]["kind"], "offline");
  EXPECT_TRUE(items[2]["resolved_at"].is_null());
  // The 97 most recently opened of the 120 resolved ones, newest first.
  EXPECT_EQ(items[3]["detail"], "disk detail");
  EXPECT_FALSE(items[3]["resolved_at"].is_null());
  for (std::size_t i = 3; i + 1 < items.size(); ++i)
    EXPECT_GE(items[i]["opened_at"].get<std::string>(), items[i + 1]["opened_at"].get<std::string>());
  auto oldestShown = db->QueryRow(
      "SELECT opened_at FROM alerts WHERE resolved_at IS NOT NULL AND server_id IN ('s1','s2')"
      " ORDER BY opened_at DESC LIMIT 1 OFFSET 96");
  EXPECT_EQ(items[99]["opened_at"], text::RFC3339(*oldestShown->OptTime(0)));
  for (const auto& it : items) EXPECT_TRUE(it["device"] == "web" || it["device"] == "db") << it.dump();
  EXPECT_EQ(portal::accountAlerts(*db, "a2").size(), 1u);
}

TEST_F(PortalAlertsTest, EffectiveThresholdsShowTheBuiltInDefault) {
  db->Exec("INSERT INTO alert_settings (name, value) VALUES ('disk_pct', 80), ('cert_days', 30)");
  db->Exec("INSERT INTO account_alert_settings (account_id, name, value) VALUES ('a1', 'cert_days', 7),"
           " ('a2', 'disk_pct', 60)");
  auto items = fleet::thresholdItems(*db, "a1");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1], text::json({{"name", "disk_pct"}, {"value", 80.0}, {"default", 90.0}, {"min", 50.0},
                                  {"max", 100.0}}));
  EXPECT_EQ(items[4]["value"], 7.0);
  EXPECT_EQ(items[4]["default"], 14.0);
  EXPECT_EQ(fleet::thresholdItems(*db)[4]["value"], 30.0);
}

// The order of the checks of `alertSettingSet`: the name before anything,
// then the connection, the session, the role, and only then the value.
TEST_F(PortalAlertsTest, SettingSetChecksInOrder) {
  std::string manager = addSession("a1"), viewer = addSession("a3"), pending = addSession("a1", false);
  struct {
    const char* what;
    std::string name, value, token;
    bool connectFails;
    std::string key;
    int connects;  // connections made before the answer
  } cases[] = {
      {"unknown name, no session, no database", "nope", "1", "", true, "invalid_setting", 0},
      {"wrong case", "Disk_pct", "80", "", false, "invalid_setting", 0},
      {"database down", "disk_pct", "abc", manager, true, "connection_failed", 1},
      {"no session", "disk_pct", "abc", "", false, "invalid_session", 1},
      {"pending session", "disk_pct", "80", pending, false, "invalid_session", 1},
      {"viewer with a bad value", "disk_pct", "abc", viewer, false, "role_forbidden", 1},
      {"above the range", "disk_pct", "100.5", manager, false, "invalid_setting_value", 1},
      {"not a number", "disk_pct", "abc", manager, false, "invalid_setting_value", 1},
      {"NaN", "disk_pct", "NaN", manager, false, "invalid_setting_value", 1},
      {"Inf", "disk_pct", "Inf", manager, false, "invalid_setting_value", 1},
      {"blanks", "disk_pct", " ", manager, false, "invalid_setting_value", 1},
      {"hexadecimal", "disk_pct", "0x50", manager, false, "invalid_setting_value", 1},
      {"below the range", "load_per_cpu", "0.49", manager, false, "invalid_setting_value", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    connects = 0;
    connectFails = c.connectFails;
    EXPECT_EQ(keyOf([&] { portal::alertSettingSet(connect(), customer, c.token, c.name, c.value); }), c.key);
    EXPECT_EQ(connects, c.connects);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_alert_settings"), 0);
  // Only the viewer's refusal is journalled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
  EXPECT_EQ(audits("portal.alertSettingSet.denied", "look", "role"), 1);
}

TEST_F(PortalAlertsTest, SettingSetStoresAndRestores) {
  std::string token = addSession("a1");
  try {
    portal::alertSettingSet(connect(), customer, token, "load_per_cpu", "100.5");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Msg, "load_per_cpu must be between 0.5 and 100");
  }
  struct {
    const char* name;
    const char* value;
    double stored;
    const char* detail;
  } saves[] = {
      {"disk_pct", "100", 100, "disk_pct=100"},
      {"load_per_cpu", "0.5", 0.5, "load_per_cpu=0.5"},
      {"offline_minutes", "1440", 1440, "offline_minutes=1440"},
      {"mem_pct", "8.5e1", 85, "mem_pct=85"},
      {"disk_pct", "50", 50, "disk_pct=50"},  // replaces the earlier row
  };
  for (auto& s : saves) {
    SCOPED_TRACE(s.detail);
    auto r = portal::alertSettingSet(connect(), customer, token, s.name, s.value);
    EXPECT_EQ(r.text, "saved");
    EXPECT_EQ(r.item, text::json({{"name", s.name}, {"value", s.stored}}));
    EXPECT_EQ(audits("portal.alertSettingSet", "acme", s.detail), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_alert_settings WHERE account_id = 'a1'"), 4);
  EXPECT_EQ(fleet::ThresholdsFor(*db, "a1")["disk_pct"], 50);

  // An empty value restores: the global value when set, else the default.
  db->Exec("INSERT INTO alert_settings (name, value) VALUES ('disk_pct', 80)");
  auto r = portal::alertSettingSet(connect(), customer, token, "disk_pct", "");
  EXPECT_EQ(r.text, "restored");
  EXPECT_EQ(r.item, text::json({{"name", "disk_pct"}, {"value", 90.0}}));
  EXPECT_EQ(fleet::ThresholdsFor(*db, "a1")["disk_pct"], 80);
  EXPECT_EQ(audits("portal.alertSettingSet", "acme", "disk_pct=default"), 1);
  // Restoring one the account never changed succeeds too.
  EXPECT_EQ(portal::alertSettingSet(connect(), customer, token, "cert_days", "").item["value"], 14.0);
  EXPECT_EQ(audits("portal.alertSettingSet", "acme", "cert_days=default"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_alert_settings"), 3);
}

}  // namespace
