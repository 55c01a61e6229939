#include "operators_support.hpp"
#include "auth/totp_check.hpp"
#include "portal/operator_keys.hpp"

namespace {

class OperatorKeys : public PortalOperatorsTest {
 protected:
  void SetUp() override {
    PortalOperatorsTest::SetUp();
    db->Exec("INSERT INTO account_operators (id, account_id, name, username, totp) VALUES"
             " ('ob', 'a1', 'bob', 'acme-bob', 'AAAA'), ('oc', 'a1', 'carl', 'acme-carl', NULL),"
             " ('oz', 'a2', 'bob', 'beta-bob', NULL)");
  }
  std::string add(const std::string& op, const std::string& name, const std::string& line,
                  const std::string& tok = "") {
    auto now = nextNow();
    std::string fp;
    portal::operatorKeyAdd(connect(), locked(), customer, tok.empty() ? token : tok, op, name, codeAt(now), line,
                           [&](const portal::KeyAdded& k) { fp = k.fingerprint; }, now);
    return fp;
  }
};

// operatorKeyAdd: the name and the key before the database, then the
// session, the role, the account's code, and under the lock the operator,
// the limit and the duplicate.
TEST_F(OperatorKeys, AddChecksInOrder) {
  add("bob", "laptop", keyLine(1));
  std::string viewer = addSession("a3");
  struct {
    const char* what;
    std::string op, name, line, token, code;  // code "" stands for a right one
    bool connectFails;
    std::string key;
  } cases[] = {
      {"bad name, no session, no database", "bob", "my key", keyLine(2), "", "x", true, "invalid_name"},
      {"options in front", "bob", "k", "no-pty " + keyLine(2), "", "x", true, "invalid_key"},
      {"not a key", "bob", "k", "hello world", "", "x", true, "invalid_key"},
      {"empty key line", "bob", "k", "", "", "", true, "invalid_key"},
      {"database down", "bob", "k", keyLine(2), token, "x", true, "connection_failed"},
      {"no session", "bob", "k", keyLine(2), "", "x", false, "invalid_session"},
      {"viewer", "bob", "k", keyLine(2), viewer, "x", false, "role_forbidden"},
      {"code not six digits", "zed", "k", keyLine(2), token, "x", false, "invalid_code"},
      {"wrong code", "zed", "k", keyLine(2), token, "000000", false, "invalid_code"},
      {"unknown operator", "zed", "k", keyLine(2), token, "", false, "operator_not_found"},
      {"another account's operator name", "Bob", "k", keyLine(2), token, "", false, "operator_not_found"},
      {"same name", "bob", "laptop", keyLine(2), token, "", false, "operator_key_already_exists"},
      {"same key", "bob", "desk", keyLine(1, "other comment"), token, "", false, "operator_key_already_exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    connects = 0;
    connectFails = c.connectFails;
    auto now = nextNow();
    EXPECT_EQ(keyOf([&] {
                portal::operatorKeyAdd(connect(), locked(), customer, c.token, c.op, c.name,
                                       c.code.empty() ? codeAt(now) : c.code, c.line, [](const auto&) {}, now);
              }),
              c.key);
    EXPECT_EQ(connects == 0, c.key == "invalid_name" || c.key == "invalid_key");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys"), 1);
  EXPECT_EQ(audits("portal.operatorKeyAdd.denied", "look", "role"), 1);
  EXPECT_EQ(audits("portal.presence.denied", "acme", "second factor"), 1);
}

TEST_F(OperatorKeys, WhereKeysGo) {
  std::string fp = add("bob", "laptop", "  " + keyLine(1, "me@laptop") + "  ");
  auto row = db->QueryRow("SELECT public_key, fingerprint, operator_id FROM account_operator_keys");
  EXPECT_EQ(row->Str(0), keyLine(1, "me@laptop"));
  EXPECT_EQ(row->Str(1), fp);
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(row->Str(2), "ob");
  EXPECT_EQ(audits("portal.operatorKeyAdd", "acme-bob", "laptop " + fp), 1);
  // The same key on another operator, and on another account's.
  add("carl", "laptop", keyLine(1));
  add("bob", "laptop", keyLine(1), addSession("a2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys WHERE fingerprint = ?", {fp}), 3);
  // The account's own name: the owner operator, made on first use.
  add("acme", "own", keyLine(5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys k JOIN account_operators o ON o.id = k.operator_id"
                  " WHERE o.username = 'acme-acme' AND o.owner = 1 AND o.account_id = 'a1'"),
            1);
}

// Additions racing each other never pass the limit of 10 keys together.
TEST_F(OperatorKeys, LimitHoldsUnderConcurrentAdditions) {
  for (int i = 0; i < 6; ++i) add("bob", "k" + std::to_string(i), keyLine(i));
  portal::Session s{"a1", "acme", true};
  auto keys = race(8, [&](int i, const portal::Connect& c, const portal::Locked& hold) {
    store::Db own = c();
    portal::addOperatorKey(own, hold, customer, s, "bob", "r" + std::to_string(i), bastion::ParseKey(keyLine(100 + i)),
                           [](const auto&) {});
  });
  EXPECT_EQ(keys, (std::map<std::string, int>{{"", 4}, {"too_many_keys", 4}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys WHERE operator_id = 'ob'"), 10);
  try {
    add("bob", "eleventh", keyLine(200));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.Msg, "at most 10 keys per operator");
  }
}

TEST_F(OperatorKeys, DeleteOnlyThatOperatorsKey) {
  add("bob", "laptop", keyLine(1));
  add("carl", "laptop", keyLine(2));
  add("bob", "laptop", keyLine(3), addSession("a2"));
  std::string carlKey = db->QueryRow("SELECT id FROM account_operator_keys WHERE operator_id = 'oc'")->Str(0);
  std::string betaKey = db->QueryRow("SELECT id FROM account_operator_keys WHERE operator_id = 'oz'")->Str(0);
  EXPECT_EQ(keyOf([&] { portal::operatorKeyDelete(connect(), customer, token, "bob", carlKey); }), "key_not_found");
  EXPECT_EQ(keyOf([&] { portal::operatorKeyDelete(connect(), customer, token, "bob", betaKey); }), "key_not_found");
  EXPECT_EQ(keyOf([&] { portal::operatorKeyDelete(connect(), customer, token, "zed", carlKey); }),
            "operator_not_found");
  EXPECT_EQ(keyOf([&] { portal::operatorKeyDelete(connect(), customer, addSession("a3"), "carl", carlKey); }),
            "role_forbidden");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys"), 3);
  portal::operatorKeyDelete(connect(), customer, token, "carl", carlKey);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys"), 2);
  EXPECT_EQ(audits("portal.operatorKeyDelete", "acme-carl", carlKey), 1);
}

TEST_F(OperatorKeys, TotpResetGivesANewSecretAndLiftsTheBrake) {
  db->Exec("UPDATE account_operators SET totp_failures = 3, totp_locked_until = NOW() + INTERVAL 10 MINUTE,"
           " totp_last_step = 99 WHERE id = 'ob'");
  auto now = nextNow();
  portal::OperatorSecret s = portal::operatorTotpReset(connect(), customer, token, "bob", codeAt(now), now);
  EXPECT_EQ(s.login, "acme-bob");
  EXPECT_EQ(s.otpauthURL, totp::ProvisioningURI(s.secret, "acme-bob", "tavrion"));
  auto row = db->QueryRow("SELECT totp, totp_failures, totp_locked_until IS NULL, totp_last_step FROM"
                          " account_operators WHERE id = 'ob'");
  EXPECT_EQ(row->Str(0), s.secret);
  EXPECT_EQ(row->Int(1), 0);
  EXPECT_EQ(row->Int(2), 1);
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(audits("portal.operatorTotpReset", "acme-bob", ""), 1);
  // The operator's first code of its new secret is accepted.
  auth::checkTOTPFor(*db, "account_operators", "acme-bob",
                     totp::code(s.secret, static_cast<uint64_t>(totp::StepAt(now))), now);

  // An unknown operator: the code is spent all the same.
  auto later = nextNow();
  EXPECT_EQ(keyOf([&] { portal::operatorTotpReset(connect(), customer, token, "zed", codeAt(later), later); }),
            "operator_not_found");
  EXPECT_EQ(keyOf([&] { portal::operatorTotpReset(connect(), customer, token, "bob", codeAt(later), later); }),
            "invalid_code");
  EXPECT_EQ(keyOf([&] { portal::operatorTotpReset(connect(), customer, addSession("a3"), "bob", "x", later); }),
            "role_forbidden");
}

}  // namespace
