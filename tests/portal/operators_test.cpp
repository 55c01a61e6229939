#include "blind_user.hpp"
#include "operators_support.hpp"
#include "portal/checks.hpp"
#include "portal/operators.hpp"

namespace {

class OperatorsCommands : public PortalOperatorsTest {
 protected:
  void SetUp() override {
    PortalOperatorsTest::SetUp();
    addAccount("a4", "bare");  // no second factor
  }
  // Creates `name` for acme with a fresh code; the secret it was given.
  std::string create(const std::string& name, const std::string& tok = "") {
    std::string secret;
    auto now = nextNow();
    portal::operatorCreate(connect(), locked(), customer, tok.empty() ? token : tok, name, codeAt(now),
                           [&](const portal::OperatorSecret& o) { secret = o.secret; }, now);
    return secret;
  }
};

// operatorCreate: the name before the database, then the session, the
// role, the account's code, and under the lock the own name, the limit and
// the duplicate.
TEST_F(OperatorsCommands, CreateChecksInOrder) {
  setPackage("a1", 2);
  create("bob");
  std::string viewer = addSession("a3"), bare = addSession("a4"), pending = addSession("a1", false);
  struct {
    const char* what;
    std::string name, token, code;  // code "" stands for a right one
    bool connectFails;
    std::string key;
    int audits;  // rows the refusal leaves
  } cases[] = {
      {"capital letter, no session, no database", "Bob", "", "x", true, "invalid_operator_name", 0},
      {"one character", "b", token, "", false, "invalid_operator_name", 0},
      {"database down", "carl", token, "x", true, "connection_failed", 0},
      {"no session", "carl", "", "x", false, "invalid_session", 0},
      {"pending session", "carl", pending, "", false, "invalid_session", 0},
      {"viewer with a bad code", "carl", viewer, "x", false, "role_forbidden", 1},
      {"code not six digits", "carl", token, "12345", false, "invalid_code", 0},
      {"account without a second factor", "carl", bare, "123456", false, "totp_required", 0},
      {"wrong code", "carl", token, "000000", false, "invalid_code", 1},
      {"own name, right code", "acme", token, "", false, "reserved_name", 0},
      {"taken name", "bob", token, "", false, "operator_already_exists", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    connects = 0;
    connectFails = c.connectFails;
    int64_t before = count("SELECT COUNT(*) FROM audit_log");
    auto now = nextNow();
    EXPECT_EQ(keyOf([&] {
                portal::operatorCreate(connect(), locked(), customer, c.token, c.name,
                                       c.code.empty() ? codeAt(now) : c.code, [](const auto&) {}, now);
              }),
              c.key);
    EXPECT_EQ(connects, c.key == "invalid_operator_name" ? 0 : c.key == "reserved_name" || c.key == "operator_already_exists" ? 2 : 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log") - before, c.audits);
  }
  EXPECT_EQ(audits("portal.operatorCreate.denied", "look", "role"), 1);
  EXPECT_EQ(audits("portal.presence.denied", "acme", "second factor"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators"), 1);

  create("carl");
  try {
    create("dave");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Key, "operator_limit_reached");
    EXPECT_EQ(e.Msg, "your package allows 2 operator(s)");
  }
  // The owner operator never counts, and 0 means no limit.
  db->Exec("INSERT INTO account_operators (id, account_id, name, username, owner) VALUES ('o', 'a1', 'acme',"
           " 'acme-acme', 1)");
  db->Exec("UPDATE packages SET max_operators = 3");
  create("dave");
  db->Exec("UPDATE packages SET max_operators = 0");
  create("erin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE account_id = 'a1' AND owner = 0"), 4);
}

// A package limit that cannot be read is no proof that there is none: no
// operator is made past it.
TEST_F(OperatorsCommands, ALimitThatCannotBeReadMakesNoOperator) {
  setPackage("a1", 1);
  create("bob");
  testing_support::BlindUser blind(*db, {{"packages", {"max_operators"}}});
  store::Db own = blind.open();
  portal::Session s{"a1", "acme", true};
  EXPECT_EQ(keyOf([&] { portal::addOperator(own, locked(), customer, s, "carl", [](const auto&) {}); }),
            "query_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE account_id = 'a1'"), 1);
}

TEST_F(OperatorsCommands, CreatedOperatorAndItsSecret) {
  std::string secret;
  portal::OperatorSecret got;
  auto now = nextNow();
  portal::operatorCreate(connect(), locked(), customer, token, "bob", codeAt(now),
                         [&](const portal::OperatorSecret& o) {
                           got = o;
                           // The answer is given while the lock is held.
                           EXPECT_EQ(db->QueryRow("SELECT IS_FREE_LOCK('tavrion-acct-a1')")->Int(0), 0);
                         },
                         now);
  EXPECT_EQ(got.login, "acme-bob");
  EXPECT_EQ(got.secret.size(), 32u);
  EXPECT_EQ(got.otpauthURL, totp::ProvisioningURI(got.secret, "acme-bob", "tavrion"));
  auto row = db->QueryRow("SELECT username, totp, state, owner FROM account_operators WHERE name = 'bob'");
  EXPECT_EQ(row->Str(0), "acme-bob");
  EXPECT_EQ(row->Str(1), got.secret);
  EXPECT_EQ(row->Str(2), "enable");
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(audits("portal.operatorCreate", "acme-bob", ""), 1);
  EXPECT_EQ(db->QueryRow("SELECT IS_FREE_LOCK('tavrion-acct-a1')")->Int(0), 1);
}

// Creations for one account racing each other never pass the package's
// limit together: the count and the insert run under the account lock.
TEST_F(OperatorsCommands, LimitHoldsUnderConcurrentCreations) {
  setPackage("a1", 3);
  portal::Session s{"a1", "acme", true};
  auto keys = race(8, [&](int i, const portal::Connect& c, const portal::Locked& hold) {
    store::Db own = c();
    portal::addOperator(own, hold, customer, s, "op" + std::to_string(i), [](const auto&) {});
  });
  EXPECT_EQ(keys, (std::map<std::string, int>{{"", 3}, {"operator_limit_reached", 5}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE account_id = 'a1'"), 3);
}

TEST_F(OperatorsCommands, PresenceBrakeAndReplay) {
  portal::Session s{"a1", "acme", true};
  auto now = nextNow();
  portal::portalPresence(*db, customer, s, codeAt(now), now);
  // The same code again is a replay.
  EXPECT_EQ(keyOf([&] { portal::portalPresence(*db, customer, s, codeAt(now), now); }), "invalid_code");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(keyOf([&] { portal::portalPresence(*db, customer, s, "000000", now); }), "invalid_code");
  auto later = nextNow();
  EXPECT_EQ(keyOf([&] { portal::portalPresence(*db, customer, s, codeAt(later), later); }), "too_many_attempts");
  EXPECT_EQ(audits("portal.presence.denied", "acme", "second factor"), 6);
}

TEST_F(OperatorsCommands, ListShowsOperatorsNotTheOwner) {
  create("bob");
  create("al");
  db->Exec("INSERT INTO account_operators (id, account_id, name, username, owner) VALUES ('own', 'a1', 'acme',"
           " 'acme-acme', 1), ('ob', 'a2', 'zed', 'beta-zed', 0)");
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'acme.db', 'a1')");
  std::string bob = db->QueryRow("SELECT id FROM account_operators WHERE name = 'bob'")->Str(0);
  db->Exec("INSERT INTO account_operator_servers (operator_id, server_id) VALUES (?, 's1'), (?, 's2')", {bob, bob});
  db->Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint, created_at,"
           " last_used_at) VALUES ('k2', ?, 'late', 'x', 'SHA256:b', '2026-01-02 00:00:00', NULL),"
           " ('k1', ?, 'early', 'x', 'SHA256:a', '2026-01-01 00:00:00', '2026-03-01 10:00:00')",
           {bob, bob});
  auto items = portal::operatorList(*db, {"a1", "acme", true});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], text::json({{"name", "al"}, {"login", "acme-al"}, {"state", "enable"},
                                  {"devices", text::json::array()}, {"keys", text::json::array()}}));
  EXPECT_EQ(items[1]["devices"], text::json::array({"db", "web"}));
  EXPECT_EQ(items[1]["keys"], text::json::array({
                                  text::json{{"id", "k1"}, {"name", "early"}, {"fingerprint", "SHA256:a"},
                                             {"last_used_at", "2026-03-01T10:00:00Z"}},
                                  text::json{{"id", "k2"}, {"name", "late"}, {"fingerprint", "SHA256:b"},
                                             {"last_used_at", nullptr}},
                              }));
  EXPECT_EQ(portal::operatorList(*db, {"a2", "beta", true}).size(), 1u);
}

// Delete, state and assignment reach only the session's account.
TEST_F(OperatorsCommands, ChangesStayInsideTheAccount) {
  create("bob");
  std::string other = addSession("a2");
  create("bob", other);  // beta has its own bob
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'beta.web', 'a2'),"
           " ('s3', 'shared', NULL)");
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', 's1'), ('a1', 's3')");

  EXPECT_EQ(portal::operatorAssign(connect(), customer, token, "bob", "web,web"),
            (std::vector<std::string>{"web", "web"}));
  EXPECT_EQ(audits("portal.operatorAssign", "acme-bob", "web,web"), 1);
  std::string bob = db->QueryRow("SELECT id FROM account_operators WHERE username = 'acme-bob'")->Str(0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_servers WHERE operator_id = ?", {bob}), 1);
  // Another account's device, or a server only assigned to the account:
  // refused, and the previous assignment stays.
  for (const char* devices : {"web,nope", "beta", "shared"}) {
    SCOPED_TRACE(devices);
    try {
      portal::operatorAssign(connect(), customer, token, "bob", devices);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.Key, "device_not_found");
      EXPECT_EQ(e.Msg.substr(0, 18), "you have no device");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_servers WHERE operator_id = ? AND server_id = 's1'",
                    {bob}),
              1);
  }
  EXPECT_EQ(portal::operatorAssign(connect(), customer, token, "bob", "").size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_servers"), 0);
  EXPECT_EQ(audits("portal.operatorAssign", "acme-bob", ""), 1);

  portal::operatorState(connect(), customer, token, "bob", "disable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE state = 'disable'"), 1);
  EXPECT_EQ(audits("portal.operatorState", "acme-bob", "disable"), 1);
  // The own name acts on the owner operator, made when missing.
  portal::operatorState(connect(), customer, token, "acme", "disable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE username = 'acme-acme' AND owner = 1"
                  " AND state = 'disable'"),
            1);
  for (const char* name : {"zed", "Bob", "b", "beta"})
    EXPECT_EQ(keyOf([&] { portal::operatorDelete(connect(), customer, token, name); }), "operator_not_found") << name;
  portal::operatorDelete(connect(), customer, token, "bob");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE name = 'bob'"), 1);  // beta's
  EXPECT_EQ(audits("portal.operatorDelete", "acme-bob", ""), 1);
}

// The order of the checks of the other manager commands.
TEST_F(OperatorsCommands, StateAssignDeleteChecksInOrder) {
  create("bob");
  std::string viewer = addSession("a3");
  std::string many;
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::string("d") + std::to_string(i);
  expectChecks({
      {"state: bad state first", [&] { portal::operatorState(connect(), customer, "", "x", "on"); }, false,
       "invalid_state", 0},
      {"state: viewer", [&] { portal::operatorState(connect(), customer, viewer, "bob", "enable"); }, false,
       "role_forbidden", 1},
      {"state: unknown operator", [&] { portal::operatorState(connect(), customer, token, "zed", "enable"); }, false,
       "operator_not_found", 1},
      {"assign: 201 entries", [&] { portal::operatorAssign(connect(), customer, "", "bob", many); }, true,
       "invalid_devices", 0},
      {"assign: empty entry", [&] { portal::operatorAssign(connect(), customer, "", "bob", "web,,db"); }, true,
       "invalid_device_name", 0},
      {"assign: trailing comma", [&] { portal::operatorAssign(connect(), customer, "", "bob", "web,"); }, true,
       "invalid_device_name", 0},
      {"assign: database down", [&] { portal::operatorAssign(connect(), customer, token, "bob", "web"); }, true,
       "connection_failed", 1},
      {"assign: no session", [&] { portal::operatorAssign(connect(), customer, "", "bob", "web"); }, false,
       "invalid_session", 1},
      {"assign: viewer", [&] { portal::operatorAssign(connect(), customer, viewer, "bob", "web"); }, false,
       "role_forbidden", 1},
      {"delete: no session", [&] { portal::operatorDelete(connect(), customer, "", "bob"); }, false,
       "invalid_session", 1},
      {"delete: viewer", [&] { portal::operatorDelete(connect(), customer, viewer, "bob"); }, false,
       "role_forbidden", 1},
  });
  std::string names;
  for (int i = 0; i < 200; ++i) {
    std::string d = "d" + std::to_string(i);
    db->Exec("INSERT INTO servers (id, name, account_id) VALUES (?, ?, 'a1')", {d, "acme." + d});
    names += (i ? "," : "") + d;
  }
  EXPECT_EQ(portal::operatorAssign(connect(), customer, token, "bob", names).size(), 200u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_servers"), 200);
}

}  // namespace
