#include "core/totp/totp.hpp"
#include "portal/login.hpp"
#include "portal_fixture.hpp"

using namespace std::chrono;

namespace {
std::string codeAt(int64_t step) { return totp::code(theSecret, static_cast<uint64_t>(step)); }
}  // namespace

TEST_F(PortalTest, LoginOpensVerifiedOrPendingSessions) {
  addAccount("a1", "acme");
  addAccount("a2", "guard", "viewer", std::string(theSecret));
  // Rows of another account unused for more than a day are pruned.
  std::string stale = addSession("a2", true, 90000, 86401);
  std::string recent = addSession("a2", true, 90000, 86000);

  auto o = portal::login(connect(), customer, "acme", "right horse");
  EXPECT_EQ(o.token.size(), 48u);
  EXPECT_FALSE(o.needsTotp);
  EXPECT_EQ(count("SELECT verified FROM portal_sessions WHERE token_hash = ?", {secret::Hash(o.token)}), 1);
  EXPECT_EQ(portal::portalSession(*db, o.token).username, "acme");
  EXPECT_EQ(audits("portal.login.success", "acme", ""), 1);
  EXPECT_FALSE(sessionExists(stale));
  EXPECT_TRUE(sessionExists(recent));

  auto p = portal::login(connect(), customer, "guard", "right horse");
  EXPECT_TRUE(p.needsTotp);
  EXPECT_EQ(audits("portal.login.success", "guard", ""), 0);
  EXPECT_EQ(keyOf([&] { portal::portalSession(*db, p.token); }), "invalid_session");
  EXPECT_EQ(portal::totpVerify(connect(), customer, p.token, codeAt(step0), t0), "guard");
  EXPECT_EQ(audits("portal.login.success", "guard", "with second factor"), 1);
  EXPECT_EQ(portal::portalSession(*db, p.token).username, "guard");
  EXPECT_EQ(keyOf([&] { portal::totpVerify(connect(), customer, p.token, codeAt(step0 + 1), t0); }),
            "already_verified");
}

TEST_F(PortalTest, LoginRefusalsLookAlike) {
  addAccount("a1", "acme");
  addAccount("a2", "off", "manager", std::nullopt, "disable");
  for (auto [name, pw] : {std::pair{"nobody", "right horse"}, {"acme", "wrong horse"}, {"off", "right horse"},
                          {"ACME", "right horse"}}) {
    SCOPED_TRACE(name);
    try {
      portal::login(connect(), customer, name, pw);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.Code + "/" + e.Key + "/" + e.Msg, "unauthorized/invalid_credentials/invalid username or password");
    }
    EXPECT_EQ(audits("portal.login.failure", name, ""), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 0);
}

// The order of the checks of each command: input, then the database, then
// the session, then the command's own state.
TEST_F(PortalTest, PrecedenceOfChecks) {
  addAccount("a1", "acme");
  addAccount("a2", "guard", "manager", std::string(theSecret));
  std::string good = codeAt(step0);
  std::string verified1 = addSession("a1"), pending2 = addSession("a2", false), verified2 = addSession("a2");
  expectChecks({
      {"login: empty name", [&] { portal::login(connect(), customer, "", "pw"); }, true, "credentials_required", 0},
      {"login: empty password", [&] { portal::login(connect(), customer, "acme", ""); }, true,
       "credentials_required", 0},
      {"login: database down", [&] { portal::login(connect(), customer, "acme", "pw"); }, true, "connection_failed",
       1},
      {"verify: bad code, database down", [&] { portal::totpVerify(connect(), customer, "", "12345", t0); }, true,
       "invalid_code", 0},
      {"verify: database down", [&] { portal::totpVerify(connect(), customer, "", good, t0); }, true,
       "connection_failed", 1},
      {"verify: no session", [&] { portal::totpVerify(connect(), customer, "", good, t0); }, false,
       "invalid_session", 1},
      {"verify: complete session", [&] { portal::totpVerify(connect(), customer, verified1, "000000", t0); }, false,
       "already_verified", 1},
      {"generate: database down", [&] { portal::totpGenerate(connect(), verified1); }, true, "connection_failed", 1},
      {"generate: pending session", [&] { portal::totpGenerate(connect(), pending2); }, false, "invalid_session", 1},
      {"enable: empty secret", [&] { portal::totpEnable(connect(), customer, verified1, "", good, t0); }, true,
       "invalid_code", 0},
      {"enable: short secret", [&] { portal::totpEnable(connect(), customer, verified1, "GEZDGNBVGY3TQOJ", good, t0); },
       true, "invalid_code", 0},
      {"enable: not base32", [&] { portal::totpEnable(connect(), customer, verified1, "GEZDGNBVGY3TQOJQ1890", good, t0); },
       true, "invalid_code", 0},
      {"enable: too long", [&] { portal::totpEnable(connect(), customer, verified1, std::string(65, 'A'), good, t0); },
       true, "invalid_code", 0},
      {"enable: wrong code", [&] { portal::totpEnable(connect(), customer, "", theSecret, codeAt(step0 - 2), t0); }, true,
       "invalid_code", 0},
      {"enable: database down", [&] { portal::totpEnable(connect(), customer, "", theSecret, good, t0); }, true,
       "connection_failed", 1},
      {"enable: pending session", [&] { portal::totpEnable(connect(), customer, pending2, theSecret, good, t0); }, false,
       "invalid_session", 1},
      {"enable: already on", [&] { portal::totpEnable(connect(), customer, verified2, theSecret, good, t0); }, false,
       "totp_already_enabled", 1},
      {"disable: bad code", [&] { portal::totpDisable(connect(), customer, "", "abcdef", t0); }, true, "invalid_code",
       0},
      {"disable: database down", [&] { portal::totpDisable(connect(), customer, "", good, t0); }, true,
       "connection_failed", 1},
      {"disable: no session", [&] { portal::totpDisable(connect(), customer, "", good, t0); }, false,
       "invalid_session", 1},
      {"disable: no second factor", [&] { portal::totpDisable(connect(), customer, verified1, good, t0); }, false,
       "invalid_code", 1},
  });
  // None of these changed the second factor or wrote a success.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE totp IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'portal.totp%'"), 0);
}

TEST_F(PortalTest, SecondFactorOnAndOff) {
  addAccount("a1", "acme");
  std::string s = addSession("a1");
  auto gen = portal::totpGenerate(connect(), s);
  EXPECT_EQ(gen.secret.size(), 32u);
  EXPECT_EQ(gen.otpauthURL, totp::ProvisioningURI(gen.secret, "acme", "tavrion"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE totp IS NOT NULL"), 0);

  // A code of the step before is accepted, and not yet counted as used.
  portal::totpEnable(connect(), customer, s, theSecret, codeAt(step0 - 1), t0);
  EXPECT_EQ(db->QueryRow("SELECT totp FROM accounts WHERE id = 'a1'")->Str(0), theSecret);
  EXPECT_EQ(count("SELECT totp_last_step FROM accounts WHERE id = 'a1'"), 0);
  EXPECT_EQ(audits("portal.totpEnable", "acme", ""), 1);
  // Sessions already open keep their state.
  EXPECT_TRUE(portal::portalSession(*db, s).verified);

  // The brake: five wrong codes lock the check; then even a right one is refused.
  auto p = portal::login(connect(), customer, "acme", "right horse");
  ASSERT_TRUE(p.needsTotp);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(keyOf([&] { portal::totpVerify(connect(), customer, p.token, "000000", t0); }), "invalid_code");
  EXPECT_EQ(keyOf([&] { portal::totpVerify(connect(), customer, p.token, codeAt(step0), t0); }), "too_many_attempts");
  EXPECT_EQ(audits("portal.login.failure", "acme", "second factor"), 6);
  EXPECT_FALSE(portal::portalSessionAny(*db, p.token).verified);
  db->Exec("UPDATE accounts SET totp_locked_until = NULL, totp_failures = 0");

  // The replay guard across two pending sessions of the account.
  auto q = portal::login(connect(), customer, "acme", "right horse");
  EXPECT_EQ(portal::totpVerify(connect(), customer, p.token, codeAt(step0), t0), "acme");
  EXPECT_EQ(keyOf([&] { portal::totpVerify(connect(), customer, q.token, codeAt(step0), t0); }), "invalid_code");

  EXPECT_EQ(keyOf([&] { portal::totpDisable(connect(), customer, s, "000000", t0); }), "invalid_code");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE totp IS NOT NULL"), 1);
  portal::totpDisable(connect(), customer, s, codeAt(step0 + 1), t0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE totp IS NULL AND totp_last_step = 0 AND totp_failures = 0"), 1);
  EXPECT_EQ(audits("portal.totpDisable", "acme", ""), 1);
}

TEST_F(PortalTest, VerifyCountsOnlyTheRowItCompleted) {
  addAccount("a1", "acme", "manager", std::string(theSecret));
  std::string p = addSession("a1", false);
  // The session ends between its check and its completion: the account
  // ends all its sessions when its second factor is reset.
  db->Exec("CREATE TRIGGER end_sessions AFTER UPDATE ON accounts FOR EACH ROW DELETE FROM portal_sessions");
  EXPECT_EQ(keyOf([&] { portal::totpVerify(connect(), customer, p, codeAt(step0), t0); }), "invalid_session");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'portal.login.success'"), 0);
}
