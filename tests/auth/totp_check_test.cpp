#include <atomic>
#include <thread>

#include "auth/totp_check.hpp"
#include "core/apperror/app_error.hpp"
#include "core/totp/totp.hpp"
#include "operators_fixture.hpp"

using namespace std::chrono;

namespace {
constexpr const char* secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const totp::Clock::time_point t0 = totp::Clock::time_point(seconds(1700000000));
int64_t stepOf(totp::Clock::time_point t) { return totp::StepAt(t); }
std::string codeAt(int64_t step) { return totp::code(secret, static_cast<uint64_t>(step)); }
}  // namespace

class TotpCheckTest : public OperatorsTest {
 protected:
  void SetUp() override {
    OperatorsTest::SetUp();
    db->Exec("INSERT INTO users (id, username, email, password, totp) VALUES ('u1', 'ops1', 'o@x', 'h', ?)", {secret});
  }
  // The AppError key of a check, or "" on acceptance.
  std::string check(const std::string& code, totp::Clock::time_point now = t0, const std::string& table = "users",
                    const std::string& name = "ops1") {
    try {
      auth::checkTOTPFor(*db, table, name, code, now);
      return "";
    } catch (const AppError& e) {
      return e.Key;
    }
  }
  int64_t failures() { return count("SELECT totp_failures FROM users WHERE username = 'ops1'"); }
  bool locked() { return count("SELECT totp_locked_until > NOW() FROM users WHERE username = 'ops1'") == 1; }
};

TEST_F(TotpCheckTest, WindowAndReplay) {
  int64_t t = stepOf(t0);
  EXPECT_EQ(check(codeAt(t - 2)), "invalid_code");
  EXPECT_EQ(check(codeAt(t + 2)), "invalid_code");
  EXPECT_EQ(failures(), 2);
  EXPECT_EQ(check(codeAt(t - 1)), "");
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(count("SELECT totp_last_step FROM users"), t - 1);
  EXPECT_EQ(check(codeAt(t - 1)), "invalid_code");  // the same code again
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(check(codeAt(t + 1)), "");
  EXPECT_EQ(check(codeAt(t), t0), "invalid_code");  // an older step after a later one
  EXPECT_EQ(failures(), 1);
  // The next step, half a minute later, is new.
  EXPECT_EQ(check(codeAt(t + 2), t0 + seconds(30)), "");
}

TEST_F(TotpCheckTest, BrakeLocksAndTheLockCountsNothing) {
  int64_t t = stepOf(t0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check("000000"), "invalid_code");
  EXPECT_EQ(failures(), 4);
  EXPECT_EQ(check("000000"), "invalid_code");  // the fifth locks
  EXPECT_EQ(failures(), 0);
  EXPECT_TRUE(locked());
  EXPECT_EQ(count("SELECT TIMESTAMPDIFF(MINUTE, NOW(), totp_locked_until) BETWEEN 14 AND 15 FROM users"), 1);
  std::string lockedRow = db->QueryRow("SELECT totp_locked_until FROM users")->Str(0);
  for (const std::string& c : {codeAt(t), std::string("000000")}) EXPECT_EQ(check(c), "too_many_attempts");
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(db->QueryRow("SELECT totp_locked_until FROM users")->Str(0), lockedRow);
  EXPECT_EQ(count("SELECT totp_last_step FROM users"), 0);

  // Once the lock has passed, five more wrong codes are needed.
  db->Exec("UPDATE users SET totp_locked_until = NOW() - INTERVAL 1 SECOND");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check("000000"), "invalid_code");
  EXPECT_FALSE(locked());
  EXPECT_EQ(check(codeAt(t)), "");
  EXPECT_TRUE(db->QueryRow("SELECT totp_locked_until FROM users")->IsNull(0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check("000000"), "invalid_code");
  EXPECT_FALSE(locked());
  EXPECT_EQ(failures(), 4);
}

TEST_F(TotpCheckTest, NoSecondFactorWritesNothing) {
  db->Exec("INSERT INTO users (id, username, email, password, state, totp) VALUES"
           " ('u2', 'off', 'f@x', 'h', 'disable', ?), ('u3', 'none', 'n@x', 'h', 'enable', NULL),"
           " ('u4', 'empty', 'e@x', 'h', 'enable', ''), ('u5', 'junk', 'j@x', 'h', 'enable', '!!not base32!!'),"
           " ('u6', 'blank', 'b@x', 'h', 'enable', '   ')",
           {secret});
  std::string before = snapshot();
  // An empty secret would give codes anyone can compute: it verifies none.
  for (const char* name : {"ghost", "off", "none", "empty", "blank"})
    for (const std::string& c : {codeAt(stepOf(t0)), std::string("000000")})
      EXPECT_EQ(check(c, t0, "users", name), "invalid_code") << name;
  EXPECT_EQ(snapshot(), before);
  EXPECT_THROW(auth::checkTOTPFor(*db, "users; DROP TABLE users", "ops1", "000000"), std::invalid_argument);
}

TEST_F(TotpCheckTest, NameMatchedByteForByte) {
  for (const char* other : {"OPS1", "\xc3\x96ps1"}) EXPECT_EQ(check(codeAt(stepOf(t0)), t0, "users", other), "invalid_code");
  EXPECT_EQ(count("SELECT totp_failures FROM users WHERE id = 'u1'"), 0);
  EXPECT_EQ(check(codeAt(stepOf(t0))), "");
}

TEST_F(TotpCheckTest, UndecodableSecretCountsEachCode) {
  db->Exec("INSERT INTO users (id, username, email, password, totp) VALUES ('u5', 'junk', 'j@x', 'h', '!!not base32!!')");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(check("000000", t0, "users", "junk"), "invalid_code");
    EXPECT_EQ(count("SELECT totp_failures FROM users WHERE username = 'junk'"), i);
  }
  EXPECT_EQ(check("000000", t0, "users", "junk"), "invalid_code");
  EXPECT_EQ(check("000000", t0, "users", "junk"), "too_many_attempts");
}

TEST_F(TotpCheckTest, NormalisedSecretAndOtherTables) {
  db->Exec("UPDATE users SET totp = ' gezd gnbv gy3t qojq gezd gnbv gy3t qojq '");
  EXPECT_EQ(check(codeAt(stepOf(t0))), "");
  db->Exec("INSERT INTO accounts (id, username, email, password, totp) VALUES ('a1', 'acme', 'a@x', 'h', ?)", {secret});
  db->Exec("INSERT INTO account_operators (id, account_id, name, username, totp) VALUES ('o1', 'a1', 'bob', 'acme-bob', ?)",
           {secret});
  EXPECT_EQ(check(codeAt(stepOf(t0)), t0, "accounts", "acme"), "");
  EXPECT_EQ(check(codeAt(stepOf(t0)), t0, "accounts", "acme"), "invalid_code");
  EXPECT_EQ(count("SELECT totp_failures FROM accounts"), 1);
  EXPECT_EQ(check(codeAt(stepOf(t0)), t0, "account_operators", "acme-bob"), "");
  EXPECT_EQ(count("SELECT totp_last_step FROM account_operators"), stepOf(t0));
}

TEST_F(TotpCheckTest, RacingChecksAcceptAStepOnce) {
  std::string c = codeAt(stepOf(t0));
  constexpr int n = 8;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      store::Db mine = store::Open();
      try {
        auth::checkTOTPFor(mine, "users", "ops1", c, t0);
        ++accepted;
      } catch (const AppError& e) {
        // Losers that read after the winner count as replays; the fifth of
        // them locks the check, so later ones may meet the lock instead.
        if (e.Key == "invalid_code" || e.Key == "too_many_attempts") ++refused;
        else ADD_FAILURE() << e.Key << ": " << e.Msg;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, n - 1);
}

TEST_F(TotpCheckTest, RacingProcessesAcceptACodeOnce) {
  std::string c = totp::code(secret, static_cast<uint64_t>(stepOf(totp::Clock::now())));
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = testing_support::RunTavrion({"user", "totpVerify", "--username=ops1", "--output=json"}, c + "\n");
      if (r.exitCode == 0) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'login.success' AND detail = 'admin with second factor'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'login.failure' AND detail = 'admin second factor'"), 3);
}

TEST_F(TotpCheckTest, SecondFactorCommands) {
  db->Exec("INSERT INTO users (id, username, email, password) VALUES ('u9', 'adm9', 'a9@x', 'h')");
  auto gen = ok({"user", "totpGenerate", "--username=adm9"});
  std::string fresh = gen[0]["secret"];
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(gen[0]["otpauth_url"],
            "otpauth://totp/tavrion:adm9?algorithm=SHA1&digits=6&issuer=tavrion&period=30&secret=" + fresh);
  EXPECT_TRUE(db->QueryRow("SELECT totp FROM users WHERE username = 'adm9'")->IsNull(0));
  auto now = [&] { return totp::code(fresh, static_cast<uint64_t>(stepOf(totp::Clock::now()))); };

  expectRefused({"user", "totpGenerate"}, "", "validation_error", "username_required", "--username is required");
  const std::string needSecret = "--username is required and the secret must be given on stdin (line 1)";
  expectRefused({"user", "totpEnable", "--username=adm9"}, "\n123456\n", "validation_error", "secret_required", needSecret);
  expectRefused({"user", "totpEnable"}, fresh + "\n" + now() + "\n", "validation_error", "secret_required", needSecret);
  expectRefused({"user", "totpEnable", "--username=adm9"}, fresh + "\n12345\n", "validation_error", "invalid_code",
                "the code (stdin line 2) must be 6 digits");
  std::string wrong = now() == "000000" ? "111111" : "000000";
  expectRefused({"user", "totpEnable", "--username=adm9"}, fresh + "\n" + wrong + "\n", "unauthorized", "invalid_code",
                "the code does not match this secret");
  expectRefused({"user", "totpEnable", "--username=ghost"}, fresh + "\n" + now() + "\n", "not_found", "user_not_found",
                "no user found with username \"ghost\"");

  std::string first = now();
  auto r = run({"user", "totpEnable", "--username=adm9"}, fresh + "\n" + first + "\n");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.env["results"]["user"], text::json::array());
  EXPECT_EQ(db->QueryRow("SELECT totp FROM users WHERE username = 'adm9'")->Str(0), fresh);
  EXPECT_EQ(count("SELECT totp_last_step FROM users WHERE username = 'adm9'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.totpEnable' AND target = 'adm9'"), 1);
  std::string other = totp::GenerateSecret();
  std::string otherCode = totp::code(other, static_cast<uint64_t>(stepOf(totp::Clock::now())));
  expectRefused({"user", "totpEnable", "--username=adm9"}, other + "\n" + otherCode + "\n", "conflict",
                "totp_already_enabled", "two-factor authentication is already enabled: disable it first");

  // The code that proved the secret still logs in once.
  EXPECT_EQ(ok({"user", "totpVerify", "--username=adm9"}, first + "\n")[0]["username"], "adm9");
  expectRefused({"user", "totpVerify", "--username=adm9"}, "12a456\n", "validation_error", "invalid_code",
                "the code (stdin) must be 6 digits");

  // A wrong code to disable counts, keeps the factor on and notifies nobody.
  expectRefused({"user", "totpDisable", "--username=adm9"}, "12345\n", "validation_error", "invalid_code",
                "the code (stdin) must be 6 digits");
  auto d = run({"user", "totpDisable", "--username=adm9"}, wrong + "\n");
  EXPECT_EQ(d.env["errors"]["key"], "invalid_code");
  EXPECT_EQ(count("SELECT totp_failures FROM users WHERE username = 'adm9'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);

  // Disabling needs a step not used yet: wait for the next one.
  int64_t last = count("SELECT totp_last_step FROM users WHERE username = 'adm9'");
  while (stepOf(totp::Clock::now()) <= last) std::this_thread::sleep_for(milliseconds(200));
  ok({"user", "totpDisable", "--username=adm9"}, now() + "\n");
  auto row = db->QueryRow("SELECT totp, totp_failures, totp_locked_until, totp_last_step FROM users WHERE username = 'adm9'");
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_EQ(row->Int(1), 0);
  EXPECT_TRUE(row->IsNull(2));
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user.totpDisable'"), 1);
  // One inbox entry per enabled operator (ops1 and adm9).
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'totp_disabled' AND severity = 'warning'"
                  " AND link = '/admins' AND params = '{\"username\":\"adm9\"}'"),
            2);
}
