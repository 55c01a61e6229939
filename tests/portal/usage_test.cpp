#include <fstream>

#include "portal/usage.hpp"
#include "portal_fixture.hpp"

class UsageTest : public PortalTest {
 protected:
  testing_support::TempDir dir;
};

TEST_F(UsageTest, UsageOfTheAccountsDevices) {
  addAccount("a1", "acme");
  std::string t = addSession("a1");
  EXPECT_EQ(portal::usage(connect(), t, dir.path()),
            text::json({{"metrics_bytes", 0}, {"alerts_bytes", 0}, {"recordings_bytes", 0}, {"used_bytes", 0},
                        {"quota_bytes", 0}, {"retention_days", 7}}));
  addServer("s1", "acme.web", "a1");
  addServer("s2", "shared", "a1", false);  // assigned, not its own: not counted
  int ago = 0;
  for (const char* s : {"s1", "s1", "s1", "s2"})
    db->Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct)"
             " VALUES (?, NOW() - INTERVAL ? MINUTE, 0, 0, 0)",
             {s, ++ago});
  db->Exec("INSERT INTO alerts (id, server_id, kind, severity, detail, opened_at) VALUES"
           " ('x1', 's1', 'disk', 'warning', '', NOW()), ('x2', 's2', 'disk', 'warning', '', NOW())");
  std::string id = secret::NewUUID();
  db->Exec("INSERT INTO bastion_sessions (id, username, server_name, via, account_id) VALUES (?, 'acme-acme', 'acme.web',"
           " 'web', 'a1')", {id});
  std::ofstream(dir.file(id + ".cast")) << std::string(1000, 'x');
  db->Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('p1', 'small', 2)");
  db->Exec("UPDATE accounts SET package_id = 'p1', retention_days = 30 WHERE id = 'a1'");
  EXPECT_EQ(portal::usage(connect(), t, dir.path()),
            text::json({{"metrics_bytes", 144}, {"alerts_bytes", 400}, {"recordings_bytes", 1000}, {"used_bytes", 1544},
                        {"quota_bytes", 2097152}, {"retention_days", 30}}));
  connectFails = true;
  EXPECT_EQ(keyOf([&] { portal::usage(connect(), t, dir.path()); }), "connection_failed");
  connectFails = false;
  EXPECT_EQ(keyOf([&] { portal::usage(connect(), addSession("a1", false), dir.path()); }), "invalid_session");
}

TEST_F(UsageTest, RetentionSet) {
  addAccount("a1", "acme");
  addAccount("a2", "peek", "viewer");
  std::string manager = addSession("a1"), viewer = addSession("a2");
  struct {
    std::string token;
    int64_t days;
    bool dbDown;
    std::string key;
    int connects;
    int64_t stored;  // a1's retention afterwards
  } cases[] = {
      {manager, 0, true, "invalid_retention", 0, 7},  {manager, 91, true, "invalid_retention", 0, 7},
      {manager, -5, true, "invalid_retention", 0, 7}, {manager, 30, true, "connection_failed", 1, 7},
      {"", 30, false, "invalid_session", 1, 7},       {viewer, 30, false, "role_forbidden", 1, 7},
      {manager, 1, false, "", 1, 1},                  {manager, 90, false, "", 1, 90},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.days);
    connects = 0;
    connectFails = c.dbDown;
    EXPECT_EQ(keyOf([&] { portal::retentionSet(connect(), customer, c.token, c.days); }), c.key);
    EXPECT_EQ(connects, c.connects);
    connectFails = false;
    EXPECT_EQ(count("SELECT retention_days FROM accounts WHERE id = 'a1'"), c.stored);
  }
  EXPECT_EQ(count("SELECT retention_days FROM accounts WHERE id = 'a2'"), 7);
  EXPECT_EQ(audits("portal.retentionSet.denied", "peek", "role"), 1);
  EXPECT_EQ(audits("portal.retentionSet", "acme", ""), 2);
}
