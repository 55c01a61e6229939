#include <chrono>
#include <future>
#include <thread>

#include "portal/servers.hpp"
#include "portal_fixture.hpp"

TEST_F(PortalTest, SessionAgesOnTheDatabaseClock) {
  addAccount("a1", "acme");
  struct {
    const char* what;
    bool verified;
    int createdAgo, usedAgo;
    bool any, full;  // accepted by portalSessionAny, by portalSession
    bool kept;       // the row is still there afterwards
  } cases[] = {
      {"fresh", true, 0, 0, true, true, true},
      {"idle 1 h 59 min 59 s", true, 7199, 7199, true, true, true},
      {"idle 2 h 1 s", true, 7201, 7201, false, false, false},
      {"old 11 h 59 min 59 s, used now", true, 43199, 0, true, true, true},
      {"old 12 h 1 s, used a minute ago", true, 43201, 60, false, false, false},
      {"pending 4 min", false, 240, 240, true, false, true},
      {"pending 4 min 59 s", false, 299, 0, true, false, true},
      {"pending 5 min 1 s", false, 301, 0, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string t1 = addSession("a1", c.verified, c.createdAgo, c.usedAgo);
    std::string t2 = addSession("a1", c.verified, c.createdAgo, c.usedAgo);
    EXPECT_EQ(keyOf([&] { portal::portalSessionAny(*db, t1); }), c.any ? "" : "invalid_session");
    EXPECT_EQ(keyOf([&] { portal::portalSession(*db, t2); }), c.full ? "" : "invalid_session");
    EXPECT_EQ(sessionExists(t1), c.kept);
    EXPECT_EQ(sessionExists(t2), c.kept);
    if (c.any) {  // an accepted use, pending or not, is a use
      EXPECT_EQ(count("SELECT TIMESTAMPDIFF(SECOND, last_used_at, NOW()) <= 1 FROM portal_sessions"
                      " WHERE token_hash = ?", {secret::Hash(t1)}), 1);
    }
  }
}

TEST_F(PortalTest, SessionIdentityAndRefusals) {
  addAccount("a1", "acme", "viewer");
  addAccount("a2", "gone", "manager", std::nullopt, "disable");
  std::string pending = addSession("a1", false);
  auto s = portal::portalSessionAny(*db, pending);
  EXPECT_EQ(s.accountId, "a1");
  EXPECT_EQ(s.username, "acme");
  EXPECT_FALSE(s.verified);

  std::string disabled = addSession("a2");
  EXPECT_EQ(keyOf([&] { portal::portalSessionAny(*db, disabled); }), "invalid_session");
  EXPECT_FALSE(sessionExists(disabled));
  for (std::string token : {std::string(), std::string("unknown"), secret::Hash(pending)})
    EXPECT_EQ(keyOf([&] { portal::portalSessionAny(*db, token); }), "invalid_session");
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 1);

  // The manager rule: a viewer is refused with an audit row.
  auto viewer = portal::portalSessionAny(*db, addSession("a1"));
  EXPECT_EQ(keyOf([&] { portal::requireManager(*db, customer, viewer, "deviceAdd"); }), "role_forbidden");
  EXPECT_EQ(audits("portal.deviceAdd.denied", "acme", "role"), 1);
  db->Exec("UPDATE accounts SET role = 'manager' WHERE id = 'a1'");
  EXPECT_EQ(keyOf([&] { portal::requireManager(*db, customer, viewer, "deviceAdd"); }), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(PortalTest, LogoutDeletesOnlyItsRow) {
  addAccount("a1", "acme");
  std::string a = addSession("a1"), b = addSession("a1");
  portal::logout(*db, "");
  portal::logout(*db, "unknown");
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 2);
  portal::logout(*db, a);
  EXPECT_FALSE(sessionExists(a));
  EXPECT_TRUE(sessionExists(b));
}

TEST_F(PortalTest, AccountLockUnderContention) {
  addAccount("a1", "acme");
  addAccount("a2", "beta");
  // Another run holds the lock on its own connection.
  store::Db other = store::Open();
  ASSERT_EQ(other.QueryRow("SELECT GET_LOCK('tavrion-acct-a1', 0)")->Int(0), 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keyOf([&] { portal::lockAccount(connect(), "a1", 1); }), "busy");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Another account is not held up.
  { auto l = portal::lockAccount(connect(), "a2", 0); }

  // A waiter gets the lock once the holder lets go.
  auto waiter = std::async(std::launch::async, [&] {
    store::InitThread();
    auto lock = portal::lockAccount(connect(), "a1", 10);
    store::EndThread();
    return true;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  other.QueryRow("SELECT RELEASE_LOCK('tavrion-acct-a1')");
  EXPECT_TRUE(waiter.get());

  // Released at the end of its value and by `release`, on its own connection:
  // the command's connection never holds it.
  {
    auto lock = portal::lockAccount(connect(), "a1");
    EXPECT_EQ(db->QueryRow("SELECT IS_USED_LOCK('tavrion-acct-a1') IS NOT NULL")->Int(0), 1);
    EXPECT_EQ(db->QueryRow("SELECT IS_USED_LOCK('tavrion-acct-a1') = CONNECTION_ID()")->Int(0), 0);
    lock.release();
    lock.release();
    EXPECT_EQ(db->QueryRow("SELECT IS_FREE_LOCK('tavrion-acct-a1')")->Int(0), 1);
  }
  { auto lock = portal::lockAccount(connect(), "a1"); }
  EXPECT_EQ(db->QueryRow("SELECT IS_FREE_LOCK('tavrion-acct-a1')")->Int(0), 1);

  connectFails = true;
  EXPECT_EQ(keyOf([&] { portal::lockAccount(connect(), "a1"); }), "connection_failed");
}

TEST_F(PortalTest, AccountServers) {
  addAccount("a1", "acme");
  addAccount("a2", "beta");
  {
    auto none = portal::accountServers(*db, "a1", store::Now());
    EXPECT_EQ(none.items, "[]");
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.text, "");
  }
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'shared', NULL),"
           " ('s3', 'beta.db', 'a2')");
  db->Exec("UPDATE servers SET enrolled_at = NOW(), last_seen_at = NOW(), load1 = 0.5, cpu_count = 2 WHERE id = 's2'");
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', 's1'), ('a1', 's2'), ('a2', 's3')");
  db->Exec("INSERT INTO server_tags (server_id, tag) VALUES ('s1', 'web'), ('s1', 'eu')");
  auto l = portal::accountServers(*db, "a1", store::Now());
  auto items = text::ParseJSONOrThrow(l.items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(l.count, 2u);
  EXPECT_EQ(items[0]["name"], "acme.web");
  EXPECT_EQ(items[0]["tags"], text::json::array({"eu", "web"}));
  EXPECT_FALSE(items[0].contains("load1"));
  EXPECT_EQ(items[0]["last_seen_at"], nullptr);
  EXPECT_EQ(items[1]["load1"], 0.5);
  EXPECT_EQ(items[1]["tags"], text::json::array());
  EXPECT_EQ(items[1]["state"], "online");
  EXPECT_EQ(l.text, "acme.web\tpending\nshared\tonline");
}
