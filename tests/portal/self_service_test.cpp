#include "blind_user.hpp"
#include "portal/self_service.hpp"
#include "portal_fixture.hpp"

class SelfServiceTest : public PortalTest {
 protected:
  // A restart that keeps its answer.
  portal::Queued restart(const std::string& token, const std::string& server, const std::string& unit) {
    portal::Queued out;
    portal::restart(connect(), customer, token, server, unit, locked(), [&](const portal::Queued& q) { out = q; });
    return out;
  }
  void addRequest(const std::string& serverId, const std::string& by, const std::string& state, int ageSeconds = 0) {
    db->Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by, state, created_at)"
             " VALUES (?, ?, 'restart_service', 'nginx.service', ?, ?, NOW() - INTERVAL ? SECOND)",
             {secret::NewUUID(), serverId, by, state, ageSeconds});
  }
};

// The order of the checks: the unit before the database, the session, the
// role under the lock, the server, its consent, the cap.
TEST_F(SelfServiceTest, PrecedenceOfChecks) {
  addAccount("a1", "acme");
  addAccount("a2", "peek", "viewer");
  addServer("s1", "acme.web", "a1");
  addServer("s2", "acme.new", "a1", true, false);
  addServer("s3", "acme.nope", "a1", true, true, "reboot,restart_services");
  addServer("s4", "acme.full", "a1");
  std::string manager = addSession("a1"), viewer = addSession("a2"), pending = addSession("a1", false);
  expectChecks({
      {"profile: database down", [&] { portal::profile(connect(), manager); }, true, "connection_failed", 1},
      {"profile: pending session", [&] { portal::profile(connect(), pending); }, false, "invalid_session", 1},
      {"actions: database down", [&] { portal::actions(connect(), manager); }, true, "connection_failed", 1},
      {"actions: no session", [&] { portal::actions(connect(), ""); }, false, "invalid_session", 1},
      {"ownerKeys: no session", [&] { portal::ownerKeys(connect(), "unknown"); }, false, "invalid_session", 1},
      {"password: database down", [&] { portal::passwordRegenerate(connect(), customer, manager, "x"); }, true,
       "connection_failed", 1},
      {"password: no session, right password",
       [&] { portal::passwordRegenerate(connect(), customer, "", "right horse"); }, false, "invalid_session", 1},
      {"password: wrong", [&] { portal::passwordRegenerate(connect(), customer, manager, "wrong"); }, false,
       "invalid_password", 1},
      {"password: empty", [&] { portal::passwordRegenerate(connect(), customer, manager, ""); }, false,
       "invalid_password", 1},
      {"restart: no .service, database down", [&] { restart(manager, "acme.web", "nginx"); }, true, "invalid_action",
       0},
      {"restart: no unit", [&] { restart("", "acme.web", ""); }, false, "invalid_action", 0},
      {"restart: database down", [&] { restart(manager, "acme.web", "nginx.service"); }, true, "connection_failed", 1},
      {"restart: no session", [&] { restart("", "acme.web", "nginx.service"); }, false, "invalid_session", 1},
      {"restart: viewer, unknown server", [&] { restart(viewer, "nowhere", "nginx.service"); }, false,
       "role_forbidden", 2},
      {"restart: never enrolled", [&] { restart(manager, "acme.new", "nginx.service"); }, false, "server_not_found",
       2},
      {"restart: another case", [&] { restart(manager, "ACME.WEB", "nginx.service"); }, false, "server_not_found", 2},
      {"restart: longer word only", [&] { restart(manager, "acme.nope", "nginx.service"); }, false, "not_accepted",
       2},
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_actions"), 0);
  EXPECT_EQ(audits("portal.restart.denied", "peek", "nowhere: role"), 1);
  EXPECT_EQ(audits("portal.passwordRegenerate.failure", "acme", "current password"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 3);
  EXPECT_EQ(db->QueryRow("SELECT IS_FREE_LOCK('tavrion-acct-a1')")->Int(0), 1);
}

TEST_F(SelfServiceTest, RestartCapCountsOpenRequestsOnTheAccountsServers) {
  addAccount("a1", "acme");
  addServer("s1", "acme.web", "a1", true, true, "reboot,restart_service");
  addServer("s2", "shared", "a1", false);
  std::string t = addSession("a1");
  // A deleted account of the same name left open requests on a server that
  // is no longer the account's: they are not its own.
  db->Exec("INSERT INTO servers (id, name) VALUES ('old', 'old')");
  for (int i = 0; i < 5; ++i) addRequest("old", "account:acme", "pending");
  addRequest("s1", "account:acme", "pending");
  addRequest("s2", "account:acme", "sent");
  addRequest("s1", "account:acme", "done");
  addRequest("s1", "account:other", "pending");
  addRequest("s1", "account:acme", "failed");

  auto q = restart(t, "acme.web", "nginx.service");
  EXPECT_EQ(q.server, "acme.web");
  EXPECT_EQ(q.unit, "nginx.service");
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_actions WHERE id = ? AND server_id = 's1' AND action = 'restart_service'"
                  " AND param = 'nginx.service' AND requested_by = 'account:acme' AND state = 'pending'",
                  {q.id}),
            1);
  EXPECT_EQ(audits("portal.restart", "acme.web", "nginx.service"), 1);
  restart(t, "shared", "php8.2-fpm.service");
  EXPECT_EQ(keyOf([&] { restart(t, "acme.web", "a@b:c_d.service"); }), "");  // the fifth
  EXPECT_EQ(keyOf([&] { restart(t, "acme.web", "nginx.service"); }), "too_many_requests");
  db->Exec("UPDATE server_actions SET state = 'expired' WHERE server_id = 's2'");
  EXPECT_EQ(keyOf([&] { restart(t, "shared", "nginx.service"); }), "");

  // What the account sees of them: its own requests on its servers.
  auto items = portal::actions(connect(), t);
  ASSERT_EQ(items.size(), 8u);  // four before, four queued
  for (auto& i : items) EXPECT_NE(i["server"], "old");
  EXPECT_EQ(items[0].size(), 5u);
  EXPECT_TRUE(items[0]["created_at"].is_string());
}

TEST_F(SelfServiceTest, ConcurrentRestartsNeverPassTheCap) {
  addAccount("a1", "acme");
  addServer("s1", "acme.web", "a1");
  std::string t = addSession("a1");
  auto keys = race(8, [&](int i, const portal::Connect& plain, const portal::Locked& hold) {
    portal::restart(plain, customer, t, "acme.web", "unit" + std::to_string(i) + ".service", hold,
                    [](const portal::Queued&) {});
  });
  EXPECT_EQ(keys[""], 5);
  EXPECT_EQ(keys["too_many_requests"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_actions"), 5);
}

TEST_F(SelfServiceTest, ActionsShowTheTwentyNewest) {
  addAccount("a1", "acme");
  addServer("s1", "acme.web", "a1");
  std::string t = addSession("a1");
  for (int i = 0; i < 25; ++i) addRequest("s1", "account:acme", i % 2 ? "done" : "failed", 100 * i);
  db->Exec("UPDATE server_actions SET result = 'no answer from the server' WHERE state = 'failed'");
  auto items = portal::actions(connect(), t);
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0]["state"], "failed");
  EXPECT_EQ(items[0]["result"], "no answer from the server");
  EXPECT_EQ(items[0]["unit"], "nginx.service");
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_actions WHERE created_at < NOW() - INTERVAL 1950 SECOND"), 5);
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_GT(items[i - 1]["created_at"], items[i]["created_at"]);
}

TEST_F(SelfServiceTest, Profile) {
  addAccount("a1", "acme", "viewer");
  std::string t = addSession("a1");
  EXPECT_EQ(portal::profile(connect(), t),
            text::json({{"username", "acme"}, {"email", "acme@x"}, {"role", "viewer"}, {"totp_enabled", false},
                        {"package", ""}, {"max_servers", 0}, {"disk_mb", 0}, {"max_operators", 0}, {"servers", 0}}));
  db->Exec("INSERT INTO packages (id, name, max_servers, disk_mb, max_operators) VALUES ('p1', 'gold', 3, 100, 2)");
  db->Exec("UPDATE accounts SET package_id = 'p1', totp = 'GEZDGNBVGY3TQOJQ' WHERE id = 'a1'");
  addServer("s1", "shared", "a1", false);
  addServer("s2", "acme.web", "a1");
  auto p = portal::profile(connect(), t);
  EXPECT_EQ(p["package"], "gold");
  EXPECT_EQ(p["max_servers"], 3);
  EXPECT_EQ(p["disk_mb"], 100);
  EXPECT_EQ(p["max_operators"], 2);
  EXPECT_EQ(p["servers"], 2);
  EXPECT_EQ(p["totp_enabled"], true);
}

TEST_F(SelfServiceTest, PasswordRegenerateEndsOtherSessions) {
  addAccount("a1", "acme");
  addAccount("a2", "beta");
  std::string mine = addSession("a1"), other = addSession("a1"), pending = addSession("a1", false),
              foreign = addSession("a2");
  std::string pw = portal::passwordRegenerate(connect(), customer, mine, "right horse");
  EXPECT_GE(pw.size(), 23u);
  EXPECT_LE(pw.size(), 27u);
  std::string hash = db->QueryRow("SELECT password FROM accounts WHERE id = 'a1'")->Str(0);
  EXPECT_TRUE(auth::passwordMatches(hash, pw));
  EXPECT_FALSE(auth::passwordMatches(hash, "right horse"));
  EXPECT_TRUE(sessionExists(mine));
  EXPECT_FALSE(sessionExists(other));
  EXPECT_FALSE(sessionExists(pending));
  EXPECT_TRUE(sessionExists(foreign));
  EXPECT_EQ(audits("portal.passwordRegenerate", "acme", ""), 1);
  // The old one is wrong now: nothing changes.
  EXPECT_EQ(keyOf([&] { portal::passwordRegenerate(connect(), customer, mine, "right horse"); }), "invalid_password");
  EXPECT_EQ(db->QueryRow("SELECT password FROM accounts WHERE id = 'a1'")->Str(0), hash);
}

// The new password and the end of the sessions opened with the old one
// stand or fall together, and a password that cannot be read is the
// database's failure, not a wrong password: either way nothing changes.
TEST_F(SelfServiceTest, PasswordRegenerateThatFailsChangesNothing) {
  addAccount("a1", "acme");
  std::string mine = addSession("a1"), other = addSession("a1");
  {
    testing_support::BlindUser blind(*db, {{"accounts", {"password"}}});
    portal::Connect asBlind = [&] { return blind.open(); };
    EXPECT_EQ(keyOf([&] { portal::passwordRegenerate(asBlind, customer, mine, "right horse"); }), "query_failed");
  }
  db->Exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON portal_sessions FOR EACH ROW"
           " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'");
  EXPECT_EQ(keyOf([&] { portal::passwordRegenerate(connect(), customer, mine, "right horse"); }), "update_failed");
  EXPECT_EQ(db->QueryRow("SELECT password FROM accounts WHERE id = 'a1'")->Str(0), *passwordHash);
  EXPECT_TRUE(sessionExists(mine));
  EXPECT_TRUE(sessionExists(other));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(SelfServiceTest, OwnerKeys) {
  addAccount("a1", "acme");
  addAccount("a2", "beta");
  std::string t = addSession("a1");
  EXPECT_TRUE(portal::ownerKeys(connect(), t).empty());
  db->Exec("INSERT INTO account_operators (id, account_id, name, username, owner) VALUES"
           " ('o1', 'a1', 'acme', 'acme-acme', 1), ('o2', 'a1', 'ops', 'acme-ops', 0),"
           " ('o3', 'a2', 'beta', 'beta-beta', 1)");
  db->Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint, created_at, last_used_at)"
           " VALUES ('k2', 'o1', 'laptop', 'k', 'SHA256:b', NOW() - INTERVAL 1 HOUR, NOW()),"
           " ('k1', 'o1', 'desk', 'k', 'SHA256:a', NOW(), NULL), ('k3', 'o2', 'ops', 'k', 'SHA256:c', NOW(), NULL),"
           " ('k4', 'o3', 'beta', 'k', 'SHA256:d', NOW(), NULL)");
  auto keys = portal::ownerKeys(connect(), t);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["id"], "k2");
  EXPECT_TRUE(keys[0]["last_used_at"].is_string());
  EXPECT_EQ(keys[1], text::json({{"id", "k1"}, {"name", "desk"}, {"fingerprint", "SHA256:a"},
                                 {"last_used_at", nullptr}, {"login", "acme-acme"}}));
}
