// A second-factor secret is read the same way wherever it is used: when an
// operator or a customer account turns the second factor on, and when any of
// the three kinds of identity later gives a code. The forms an authenticator
// app shows or a person types (lower case, groups of four, a short secret)
// all stand for the key they write; base32 is read without "=" padding.
#include "cmd/password.hpp"
#include "core/totp/totp.hpp"
#include "operators_fixture.hpp"

using json = text::json;

namespace {

struct Written {
  const char* name;
  const char* secret;     // as given on standard input and stored
  const char* canonical;  // the same key in upper case, unpadded, ungrouped
};

const Written readable[] = {
    {"upper case", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
    {"lower case", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
    {"groups of four", "GEZD GNBV GY3T QOJQ gezd gnbv gy3t qojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
    {"eight characters", "JBSWY3DP", "JBSWY3DP"},
    {"ten characters", "JBSWY3DPEE", "JBSWY3DPEE"},
    {"lower case in groups, short last group", "jbsw y3dp ehpk 3pxp mfrg g", "JBSWY3DPEHPK3PXPMFRGG"},
};

const char* const unreadable[] = {
    "JBSWY3D1",           // 1 is no base32 letter
    "JBSWY3DPEE======",   // padded
    "jbsw y3dp ehpk 3pxp mfrg g===",  // padded, lower case in groups
    "JBSWY3DP=",          // padding that completes no group of eight
    "JBSW=Y3DPEE=====",   // padding inside
    "JBSWY3DPE",          // nine letters: no whole bytes
    "========",           // padding alone
    "J\xc3\x84SWY3DP",    // a letter outside the alphabet
};

std::string codeNow(const char* canonical) {
  return totp::code(canonical, static_cast<uint64_t>(totp::StepAt(totp::Clock::now())));
}

class SecondFactorSecrets : public OperatorsTest {
 protected:
  void SetUp() override {
    OperatorsTest::SetUp();
    createUser("alice");
    db->Exec("INSERT INTO accounts (id, username, email, password, role) VALUES ('a1', 'acme', 'acme@x', ?, 'manager')",
             {cmd::hashPassword("right horse")});
    db->Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES ('o1', 'a1', 'ops', 'acme-ops')");
    token = ok({"portal", "login", "--username=acme"}, "right horse\n").at(0)["token"];
  }
  // Each identity starts over without a second factor and with an empty brake.
  void clear() {
    for (const char* t : {"users", "accounts", "account_operators"})
      db->Exec(std::string("UPDATE ") + t + " SET totp = NULL, totp_failures = 0, totp_last_step = 0");
  }
  // The refusal of a run, or an empty object when it succeeded.
  json outcome(const std::vector<std::string>& args, const std::string& input) {
    Run r = run(args, input);
    if (r.exit == 0) return json::object();
    return r.env.value("errors", json{{"exit", r.exit}});
  }
  json enable(const std::string& who, const std::string& secret, const std::string& code) {
    if (who == "operator") return outcome({"user", "totpEnable", "--username=alice"}, secret + "\n" + code + "\n");
    return outcome({"portal", "totpEnable", "--session=" + token}, secret + "\n" + code + "\n");
  }
  json verify(const std::string& login, const std::string& code) {
    return outcome({"bastion", "verifyCode", "--username=" + login}, code + "\n");
  }
  std::string token;
};

TEST_F(SecondFactorSecrets, EveryFormOfAKeyTurnsItOnAndChecksItsCodes) {
  for (const Written& w : readable) {
    for (const char* who : {"operator", "account"}) {
      SCOPED_TRACE(std::string(who) + ", " + w.name);
      clear();
      std::string code = codeNow(w.canonical);
      EXPECT_EQ(enable(who, w.secret, code), json::object());
      std::string table = who == std::string("operator") ? "users" : "accounts";
      // Kept as given; read again at every use.
      EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE totp = ?", {w.secret}), 1);
      // The code that proved the secret is not yet spent (the step is not
      // stored), so the first check takes it.
      EXPECT_EQ(verify(who == std::string("operator") ? "alice" : "acme-acme", code), json::object());
    }
    // An account operator's secret is only ever made by the program, but a
    // stored one is read by the same rule.
    SCOPED_TRACE(std::string("account operator, ") + w.name);
    clear();
    db->Exec("UPDATE account_operators SET totp = ? WHERE id = 'o1'", {w.secret});
    EXPECT_EQ(verify("acme-ops", codeNow(w.canonical)), json::object());
  }
}

TEST_F(SecondFactorSecrets, ASecretThatDoesNotDecodeMatchesNoCode) {
  const json noMatch{{"code", "unauthorized"}, {"key", "invalid_code"}, {"msg", "the code does not match this secret"}};
  const json invalid{{"code", "unauthorized"}, {"key", "invalid_code"}, {"msg", "invalid code"}};
  for (const char* secret : unreadable) {
    SCOPED_TRACE(secret);
    clear();
    EXPECT_EQ(enable("operator", secret, "123456"), noMatch);
    EXPECT_EQ(enable("account", secret, "123456"), noMatch);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE totp IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE totp IS NOT NULL"), 0);

    // Stored anyway (by hand, or from before): every code is wrong, and counted.
    for (const char* t : {"users", "accounts", "account_operators"})
      db->Exec(std::string("UPDATE ") + t + " SET totp = ?", {secret});
    for (const char* login : {"alice", "acme-acme", "acme-ops"}) EXPECT_EQ(verify(login, "123456"), invalid) << login;
    for (const char* t : {"users", "accounts", "account_operators"})
      EXPECT_EQ(count(std::string("SELECT MIN(totp_failures) FROM ") + t), 1) << t;
  }
  // What is refused before any secret is read keeps its own answer.
  clear();
  EXPECT_EQ(enable("account", "", "123456"),
            json({{"code", "validation_error"}, {"key", "invalid_code"}, {"msg", "a secret and a 6-digit code are required"}}));
  EXPECT_EQ(enable("account", "JBSWY3DP", "12345"),
            json({{"code", "validation_error"}, {"key", "invalid_code"}, {"msg", "a secret and a 6-digit code are required"}}));
}

}  // namespace
