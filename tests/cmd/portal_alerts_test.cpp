#include "portal_space_fixture.hpp"

using json = text::json;

TEST_F(PortalSpaceTest, AlertsAndThresholdsThroughTheProgram) {
  addAccount("a1", "acme");
  addAccount("a2", "look", "viewer");
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1')");
  db->Exec("INSERT INTO alerts (id, server_id, kind, severity, detail, opened_at)"
           " VALUES ('al1', 's1', 'disk', 'danger', 'disk 97% full', '2026-12-01 03:00:00')");
  std::string manager = session("a1"), viewer = session("a2");

  EXPECT_EQ(ok(portal("alerts", manager)),
            json::array({json{{"device", "web"}, {"kind", "disk"}, {"severity", "danger"},
                              {"detail", "disk 97% full"}, {"opened_at", "2026-12-01T03:00:00Z"},
                              {"resolved_at", nullptr}}}));
  EXPECT_EQ(textOf(portal("alerts", manager)), "\n");
  EXPECT_EQ(ok(portal("alerts", viewer)), json::array());

  db->Exec("INSERT INTO alert_settings (name, value) VALUES ('disk_pct', 80)");
  auto settings = ok(portal("alertSettings", viewer));
  ASSERT_EQ(settings.size(), 5u);
  EXPECT_EQ(settings[1], json({{"name", "disk_pct"}, {"value", 80}, {"default", 90}, {"min", 50}, {"max", 100}}));

  auto set = [&](const std::string& token, std::vector<std::string> flags) {
    return run(portal("alertSettingSet", token, std::move(flags)));
  };
  // The name is judged before the session: none is given here.
  auto r = set("", {"--name=Disk_pct", "--value=80"});
  EXPECT_EQ(r.env["errors"], json({{"code", "validation_error"}, {"key", "invalid_setting"},
                                   {"msg", "unknown threshold"}}));
  r = set(viewer, {"--name=disk_pct", "--value=85"});
  EXPECT_EQ(r.env["errors"], json({{"code", "forbidden"}, {"key", "role_forbidden"},
                                   {"msg", "this account may only look"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'portal.alertSettingSet.denied'"
                  " AND target = 'look' AND detail = 'role' AND actor = 'user:test' AND ip = '203.0.113.9'"),
            1);
  for (const char* bad : {"100.5", "abc", "NaN", "Inf"}) {
    r = set(manager, {"--name=disk_pct", std::string("--value=") + bad});
    EXPECT_EQ(r.exit, 1) << bad;
    EXPECT_EQ(r.env["errors"]["key"], "invalid_setting_value") << bad;
    EXPECT_EQ(r.env["errors"]["msg"], "disk_pct must be between 50 and 100") << bad;
  }
  r = set(manager, {"--name=load_per_cpu", "--value=0.1"});
  EXPECT_EQ(r.env["errors"]["msg"], "load_per_cpu must be between 0.5 and 100");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_alert_settings"), 0);

  EXPECT_EQ(textOf(portal("alertSettingSet", manager, {"--name=disk_pct", "--value=85"})), "saved\n");
  EXPECT_EQ(ok(portal("alertSettingSet", manager, {"--name=disk_pct", "--value=100"})),
            json::array({json{{"name", "disk_pct"}, {"value", 100}}}));
  EXPECT_EQ(ok(portal("alertSettings", manager))[1]["value"], 100);
  EXPECT_EQ(textOf(portal("alertSettingSet", manager, {"--name=disk_pct", "--value="})), "restored\n");
  EXPECT_EQ(ok(portal("alertSettings", manager))[1]["value"], 80);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'portal.alertSettingSet' AND target = 'acme'"
                  " AND detail IN ('disk_pct=85', 'disk_pct=100', 'disk_pct=default')"),
            3);
}
