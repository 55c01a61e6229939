#include "portal/devices.hpp"
#include "portal_fixture.hpp"

class DevicesTest : public PortalTest {
 protected:
  portal::Declared add(const std::string& token, const std::string& device) {
    portal::Declared out;
    portal::deviceAdd(connect(), customer, token, device, locked(), [&](const portal::Declared& d) { out = d; });
    return out;
  }
  void setLimit(const std::string& accountId, int maxServers) {
    db->Exec("INSERT INTO packages (id, name, max_servers) VALUES (?, ?, ?)",
             {"p-" + accountId, "pkg-" + accountId, maxServers});
    db->Exec("UPDATE accounts SET package_id = ? WHERE id = ?", {"p-" + accountId, accountId});
  }
  int64_t devices(const std::string& accountId) {
    return count("SELECT COUNT(*) FROM servers WHERE account_id = ?", {accountId});
  }
};

// The name before the database, the session, then under the lock the role,
// the limit, the name's uniqueness.
TEST_F(DevicesTest, PrecedenceOfChecks) {
  addAccount("a1", "acme");
  addAccount("a2", "peek", "viewer");
  setLimit("a2", 1);
  addServer("s1", "peek.one", "a2");
  std::string manager = addSession("a1"), viewer = addSession("a2"), pending = addSession("a1", false);
  add(manager, "taken");
  testing_support::TempDir dir;
  expectChecks({
      {"add: bad name, database down", [&] { add(manager, "-web"); }, true, "invalid_device_name", 0},
      {"add: database down", [&] { add(manager, "web"); }, true, "connection_failed", 1},
      {"add: pending session", [&] { add(pending, "web"); }, false, "invalid_session", 1},
      {"add: viewer at its limit", [&] { add(viewer, "two"); }, false, "role_forbidden", 2},
      {"add: name taken", [&] { add(manager, "taken"); }, false, "device_already_exists", 2},
      {"delete: bad name, database down",
       [&] { portal::deviceDelete(connect(), customer, manager, "Web"); }, true, "invalid_device_name", 0},
      {"delete: database down", [&] { portal::deviceDelete(connect(), customer, manager, "web"); }, true,
       "connection_failed", 1},
      {"delete: no session", [&] { portal::deviceDelete(connect(), customer, "", "web"); }, false, "invalid_session",
       1},
      {"delete: viewer, own device", [&] { portal::deviceDelete(connect(), customer, viewer, "one"); }, false,
       "role_forbidden", 1},
      {"delete: unknown", [&] { portal::deviceDelete(connect(), customer, manager, "web"); }, false,
       "device_not_found", 1},
      {"enrolInfo: database down", [&] { portal::enrolInfo(connect(), manager, dir.file("cert.pem")); }, true,
       "connection_failed", 1},
      {"enrolInfo: no session", [&] { portal::enrolInfo(connect(), "", dir.file("cert.pem")); }, false,
       "invalid_session", 1},
      {"enrolInfo: no certificate", [&] { portal::enrolInfo(connect(), manager, dir.file("cert.pem")); }, false,
       "certificate_unreadable", 1},
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers"), 2);
  EXPECT_EQ(audits("portal.deviceAdd.denied", "peek", "two: role"), 1);
  EXPECT_EQ(audits("portal.deviceDelete.denied", "peek", "one: role"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 3);  // and the first declaration
}

TEST_F(DevicesTest, DeviceNames) {
  addAccount("a1", "acme");
  std::string t = addSession("a1");
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", false},           {std::string(31, 'a'), false}, {"ab", true},  {"a-b", true},
      {std::string(30, 'z'), true}, {"-ab", false},          {"ab-", false}, {"aB", false},
      {"a.b", false},         {"a_b", false},                {"", false},    {"42", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyOf([&] { add(t, c.name); }), c.ok ? "" : "invalid_device_name");
    EXPECT_EQ(keyOf([&] { portal::deviceDelete(connect(), customer, t, c.name); }),
              c.ok ? "" : "invalid_device_name");
  }
  EXPECT_EQ(devices("a1"), 0);
}

TEST_F(DevicesTest, DeclareAndDelete) {
  addAccount("a1", "acme");
  addAccount("a2", "beta");
  std::string t = addSession("a1"), other = addSession("a2");
  auto d = add(t, "web-1");
  EXPECT_EQ(d.name, "acme.web-1");
  EXPECT_EQ(d.device, "web-1");
  EXPECT_EQ(d.code.size(), 32u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers s JOIN account_servers x ON x.server_id = s.id AND x.account_id = 'a1'"
                  " WHERE s.name = 'acme.web-1' AND s.account_id = 'a1' AND s.enrol_hash = ? AND s.enrolled_at IS NULL"
                  " AND TIMESTAMPDIFF(SECOND, NOW(), s.enrol_expires_at) BETWEEN 86390 AND 86400",
                  {secret::Hash(d.code)}),
            1);
  EXPECT_EQ(audits("portal.deviceAdd", "acme.web-1", ""), 1);
  // Another account's device of the same name is its own.
  EXPECT_EQ(add(other, "web-1").name, "beta.web-1");
  EXPECT_EQ(keyOf([&] { add(t, "web-1"); }), "device_already_exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers"), 2);

  // A server the administrators assigned is not the account's to delete.
  addServer("s1", "web-1", "a1", false);
  db->Exec("INSERT INTO server_tags (server_id, tag) SELECT id, 'eu' FROM servers WHERE name = 'acme.web-1'");
  portal::deviceDelete(connect(), customer, t, "web-1");
  EXPECT_EQ(audits("portal.deviceDelete", "acme.web-1", ""), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE name IN ('beta.web-1', 'web-1')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE name = 'acme.web-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_tags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers WHERE account_id = 'a1'"), 1);
  EXPECT_EQ(keyOf([&] { portal::deviceDelete(connect(), customer, t, "web-1"); }), "device_not_found");
}

TEST_F(DevicesTest, PackageLimitCountsOwnDevicesOnly) {
  addAccount("a1", "acme");
  std::string t = addSession("a1");
  setLimit("a1", 3);
  // Servers the administrators assigned do not count.
  for (int i = 0; i < 10; ++i) addServer("x" + std::to_string(i), "shared" + std::to_string(i), "a1", false);
  add(t, "one");
  addServer("s2", "acme.two", "a1", true, true);  // enrolled or not, a device counts
  add(t, "three");
  try {
    add(t, "four");
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Code + "/" + e.Key + "/" + e.Msg, "permission_denied/device_limit_reached/your package allows 3 device(s)");
  }
  EXPECT_EQ(devices("a1"), 3);
  db->Exec("UPDATE packages SET max_servers = 0");
  add(t, "four");
  EXPECT_EQ(devices("a1"), 4);
}

TEST_F(DevicesTest, ConcurrentDeclarationsNeverPassTheLimit) {
  addAccount("a1", "acme");
  setLimit("a1", 3);
  std::string t = addSession("a1");
  auto keys = race(8, [&](int i, const portal::Connect& plain, const portal::Locked& hold) {
    portal::deviceAdd(plain, customer, t, "dev" + std::to_string(i), hold, [](const portal::Declared&) {});
  });
  EXPECT_EQ(keys[""], 3);
  EXPECT_EQ(keys["device_limit_reached"], 5);
  EXPECT_EQ(devices("a1"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers"), 3);
}

TEST_F(DevicesTest, NoDeviceWithoutItsAccountRow) {
  addAccount("a1", "acme");
  std::string t = addSession("a1");
  // The second insert fails: the first is rolled back with it.
  db->Exec("CREATE TRIGGER no_view BEFORE INSERT ON account_servers FOR EACH ROW"
           " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no room'");
  try {
    add(t, "web");
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "insert_failed");
    EXPECT_NE(e.Msg.find("no room"), std::string::npos) << e.Msg;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}
