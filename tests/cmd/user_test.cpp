#include <algorithm>
#include <chrono>

#include "cmd/password.hpp"
#include "operators_fixture.hpp"

using json = text::json;

TEST_F(OperatorsTest, CreateListAndScope) {
  auto items = ok({"user", "create", "--username=root1", "--email=r@x"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["role"], "admin");
  EXPECT_EQ(items[0]["state"], "enable");
  EXPECT_EQ(items[0]["scope"], json::array());
  std::string pw = items[0]["password"];
  EXPECT_GE(pw.size(), 23u);
  EXPECT_LE(pw.size(), 27u);
  std::string hash = db->QueryRow("SELECT password FROM users WHERE username = 'root1'")->Str(0);
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(cmd::passwordMatches(hash, pw));

  items = ok({"user", "create", "--username=ops1", "--email=o@x", "--role=operator", "--scope= web , db "});
  EXPECT_EQ(items[0]["scope"], json::array({"web", "db"}));
  EXPECT_EQ(db->QueryRow("SELECT tag_scope FROM users WHERE username = 'ops1'")->Str(0), "web,db");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.create' AND target = 'ops1' AND detail = ''"), 1);

  db->Exec("UPDATE users SET created_at = created_at - INTERVAL 1 MINUTE WHERE username = 'root1'");
  auto list = ok({"user", "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["username"], "root1");
  EXPECT_EQ(list[1]["scope"], json::array({"web", "db"}));
  EXPECT_EQ(list[1]["totp_enabled"], false);
  EXPECT_FALSE(list[0].contains("password"));
  EXPECT_FALSE(list[0].contains("totp"));
  auto text = testing_support::RunTavrion({"user", "list"});
  EXPECT_EQ(text.out, "root1\tr@x\tenable\nops1\to@x\tenable\n");
}

TEST_F(OperatorsTest, EmptyList) {
  EXPECT_EQ(ok({"user", "list"}), json::array());
  EXPECT_EQ(testing_support::RunTavrion({"user", "list"}).out, "\n");
}

TEST_F(OperatorsTest, RefusedCreationsWriteNothing) {
  createUser("taken");
  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'acme', 'acme@x', 'h')");
  std::string tags21, long20;
  for (int i = 0; i < 21; ++i) tags21 += (i ? "," : "") + std::string("t") + std::to_string(i + 10);
  for (int i = 0; i < 20; ++i) long20 += (i ? "," : "") + std::string(28, 'a') + std::to_string(i + 10);
  const std::string badName =
      "--username must be 2-32 lowercase letters or digits (no hyphen: it separates the operator from the server in "
      "an SSH login)";
  struct {
    std::vector<std::string> args;
    std::string code, key, msg;
  } cases[] = {
      {{"--email=e@x"}, "validation_error", "username_required", "--username is required"},
      {{"--username=Ops", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=o", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=" + std::string(33, 'o'), "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=op-s", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=ops"}, "validation_error", "email_required", "--email is required"},
      {{"--username=ops", "--email=e@x", "--role=Admin"}, "validation_error", "invalid_role",
       "the role is admin, operator or reader"},
      {{"--username=ops", "--email=e@x", "--scope=" + tags21}, "validation_error", "too_many_tags", "at most 20 tags"},
      {{"--username=ops", "--email=e@x", "--role=reader", "--scope=web,"}, "validation_error", "invalid_tag",
       "a tag is 2-30 lowercase letters, digits, - or _"},
      {{"--username=ops", "--email=e@x", "--role=reader", "--scope=web,,db"}, "validation_error", "invalid_tag", ""},
      {{"--username=ops", "--email=e@x", "--scope=web"}, "validation_error", "admin_has_no_scope",
       "an administrator sees every server: leave the scope empty"},
      {{"--username=ops", "--email=e@x", "--role=operator", "--scope=" + long20}, "validation_error",
       "scope_too_long", "the scope is at most 300 characters, commas included"},
      {{"--username=taken", "--email=new@x"}, "conflict", "user_already_exists",
       "a user with this username or email already exists"},
      {{"--username=fresh", "--email=taken@x"}, "conflict", "user_already_exists",
       "a user with this username or email already exists"},
      {{"--username=acme", "--email=new@x"}, "conflict", "user_already_exists",
       "this name is already used by a customer account"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{"user", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectRefused(args, "", c.code, c.key, c.msg);
  }
}

TEST_F(OperatorsTest, DeleteKeepsSomeoneWhoCanLogIn) {
  createUser("adm1");
  createUser("rdr1", "reader");
  expectRefused({"user", "delete", "--username=adm1"}, "", "permission_denied", "last_admin",
                "the last administrator cannot be deleted");
  expectRefused({"user", "delete"}, "", "validation_error", "username_required", "--username is required");
  expectRefused({"user", "delete", "--username=nobody"}, "", "not_found", "user_not_found",
                "no user found with username \"nobody\"");

  // A disabled administrator does not count as one.
  db->Exec("UPDATE users SET state = 'disable' WHERE username = 'adm1'");
  createUser("adm2");
  db->Exec("UPDATE users SET state = 'disable' WHERE username = 'adm2'");
  expectRefused({"user", "delete", "--username=rdr1"}, "", "permission_denied", "last_admin",
                "the last operator who can log in cannot be deleted");
  db->Exec("UPDATE users SET state = 'enable' WHERE username = 'adm2'");

  auto items = ok({"user", "delete", "--username=adm1"});
  EXPECT_EQ(items[0]["username"], "adm1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'adm1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.delete' AND target = 'adm1'"), 1);
  ok({"user", "delete", "--username=rdr1"});
  expectRefused({"user", "delete", "--username=adm2"}, "", "permission_denied", "last_admin",
                "the last administrator cannot be deleted");
}

TEST_F(OperatorsTest, SetRoleKeepsAnAdministrator) {
  createUser("adm1");
  createUser("ops1", "operator");
  expectRefused({"user", "setRole", "--username=adm1", "--role=operator"}, "", "conflict",
                "cannot_demote_last_admin", "the last administrator cannot be demoted");
  expectRefused({"user", "setRole", "--role=reader"}, "", "not_found", "user_not_found", "no such user");
  expectRefused({"user", "setRole", "--username=ops1", "--role=boss"}, "", "validation_error", "invalid_role", "");
  expectRefused({"user", "setRole", "--username=ops1", "--role=admin", "--scope=web"}, "", "validation_error",
                "admin_has_no_scope", "");

  ok({"user", "setRole", "--username=adm1", "--role=admin"});  // admin to admin is never refused
  auto items = ok({"user", "setRole", "--username=ops1", "--role=admin"});
  EXPECT_EQ(items[0]["scope"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.setRole' AND detail = 'admin '"), 2);
  items = ok({"user", "setRole", "--username=adm1", "--role=reader", "--scope=db, web"});
  EXPECT_EQ(items[0]["scope"], json::array({"db", "web"}));
  EXPECT_EQ(db->QueryRow("SELECT CONCAT(role, ' ', tag_scope) FROM users WHERE username = 'adm1'")->Str(0),
            "reader db,web");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.setRole' AND detail = 'reader db,web'"), 1);
}

TEST_F(OperatorsTest, VerifyPasswords) {
  std::string pw = createUser("adm1");
  auto audits = [&](const std::string& action, const std::string& target) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ? AND target = ?", {action, target});
  };
  auto items = ok({"user", "verify", "--username=adm1"}, pw + "\n");
  EXPECT_EQ(items[0], (json{{"username", "adm1"}, {"totp_enabled", false}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'login.success' AND detail = 'admin'"), 1);

  const std::string bad = "invalid username or password";
  expectRefused({"user", "verify", "--username=adm1"}, "wrong\n", "unauthorized", "invalid_credentials", bad, true);
  expectRefused({"user", "verify", "--username=ghost"}, "anything\n", "unauthorized", "invalid_credentials", bad,
                true);
  EXPECT_EQ(audits("login.failure", "ghost"), 1);
  // Login names are matched byte for byte, not through the collation.
  for (const char* other : {"ADM1", "\xc3\x84" "dm1", "adm1 "}) {
    expectRefused({"user", "verify", std::string("--username=") + other}, pw + "\n", "unauthorized",
                  "invalid_credentials", bad, true);
    expectRefused({"user", "whoami", std::string("--username=") + other}, "", "unauthorized", "unknown_operator", "");
  }
  expectRefused({"user", "verify", "--username=adm1"}, "\n", "validation_error", "password_required",
                "the password must be given on stdin");
  expectRefused({"user", "verify"}, pw, "validation_error", "username_required", "");

  // --reauth records nothing on success, "reauth.failure" on failure.
  int64_t before = count("SELECT COUNT(*) FROM audit_log");
  ok({"user", "verify", "--username=adm1", "--reauth"}, pw);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), before);
  expectRefused({"user", "verify", "--username=adm1", "--reauth"}, "nope", "unauthorized", "invalid_credentials",
                bad, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'reauth.failure' AND detail = 'admin password'"), 1);

  // With a second factor the login is recorded by its own check.
  db->Exec("UPDATE users SET totp = 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ' WHERE username = 'adm1'");
  int64_t successes = audits("login.success", "adm1");
  EXPECT_EQ(ok({"user", "verify", "--username=adm1"}, pw)[0]["totp_enabled"], true);
  EXPECT_EQ(audits("login.success", "adm1"), successes);

  // A disabled operator, or a stored value that is no bcrypt hash, fails alike.
  db->Exec("UPDATE users SET state = 'disable' WHERE username = 'adm1'");
  expectRefused({"user", "verify", "--username=adm1"}, pw, "unauthorized", "invalid_credentials", bad, true);
  db->Exec("UPDATE users SET state = 'enable', password = 'garbage' WHERE username = 'adm1'");
  expectRefused({"user", "verify", "--username=adm1"}, pw, "unauthorized", "invalid_credentials", bad, true);
}

TEST_F(OperatorsTest, ResetPasswordAndWhoami) {
  std::string old = createUser("adm1");
  createUser("rdr1", "reader");
  auto who = ok({"user", "whoami", "--username=rdr1"});
  EXPECT_EQ(who[0], (json{{"username", "rdr1"}, {"role", "reader"}, {"scope", json::array()}, {"password_changed_at", 0}}));
  EXPECT_EQ(testing_support::RunTavrion({"user", "whoami", "--username=rdr1"}).out, "reader\n");

  auto items = ok({"user", "resetPassword", "--username=adm1"});
  std::string fresh = items[0]["password"];
  EXPECT_NE(fresh, old);
  expectRefused({"user", "verify", "--username=adm1"}, old, "unauthorized", "invalid_credentials", "", true);
  ok({"user", "verify", "--username=adm1"}, fresh);
  int64_t at = ok({"user", "whoami", "--username=adm1"})[0]["password_changed_at"];
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - at), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.passwordReset' AND target = 'adm1'"), 1);

  expectRefused({"user", "resetPassword", "--username=ghost"}, "", "not_found", "user_not_found",
                "no operator with that username");
  expectRefused({"user", "resetPassword"}, "", "validation_error", "username_required", "");
  expectRefused({"user", "whoami", "--username=ghost"}, "", "unauthorized", "unknown_operator",
                "this operator does not exist or is disabled");
  db->Exec("UPDATE users SET state = 'disable' WHERE username = 'rdr1'");
  expectRefused({"user", "whoami", "--username=rdr1"}, "", "unauthorized", "unknown_operator", "");
}

TEST(PasswordTest, DummyHashAndMalformedHashes) {
  const std::string& d = cmd::dummyHash();
  EXPECT_EQ(d.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(cmd::passwordMatches(d, "tavrion-dummy-login"));
  EXPECT_EQ(std::string("tavrion-dummy-login").size(), 19u);
  std::string h = cmd::hashPassword("s3cret");
  EXPECT_TRUE(cmd::passwordMatches(h, "s3cret"));
  EXPECT_FALSE(cmd::passwordMatches(h, "s3cre"));
  EXPECT_FALSE(cmd::passwordMatches(h, std::string("s3cret\0x", 8)));
  std::string md5 = "$1$abcdefgh$8WcLdvKSRdvTtMV1L.NQ4/";  // no bcrypt hash, never accepted
  for (const std::string& bad : {std::string(), std::string("*0"), std::string("plain"), md5,
                                 h.substr(0, 59), h.substr(0, 29) + std::string(31, '!'), "$2x$" + h.substr(4)})
    EXPECT_FALSE(cmd::passwordMatches(bad, "s3cret")) << bad;

  // An unknown name (the dummy hash) and a stored value that is no bcrypt
  // hash cost one bcrypt run each at the product's cost, like a known one:
  // the runs are counted, not timed.
  for (const std::string& stored : {h, d, std::string("garbage"), std::string(), md5, h.substr(0, 59)}) {
    const auto before = auth::bcryptRuns();
    EXPECT_FALSE(cmd::passwordMatches(stored, "guess")) << stored;
    const auto after = auth::bcryptRuns();
    EXPECT_EQ(after.count - before.count, 1u) << stored;
    EXPECT_EQ(after.lastCost, auth::bcryptCost) << stored;
  }
}
