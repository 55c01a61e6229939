// Customer accounts and sessions made in the database, and the program run
// for them in JSON mode as the broker runs it for the customer space.
#pragma once

#include "cmd/password.hpp"
#include "core/secret/secret.hpp"
#include "core/totp/totp.hpp"
#include "operators_fixture.hpp"

class PortalSpaceTest : public OperatorsTest {
 protected:
  static constexpr const char* theSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

  void SetUp() override {
    OperatorsTest::SetUp();
    if (passwordHash.empty()) passwordHash = cmd::hashPassword("right horse");
  }
  void addAccount(const std::string& id, const std::string& name, const std::string& role = "manager",
                  const std::optional<std::string>& totp = std::nullopt) {
    db->Exec("INSERT INTO accounts (id, username, email, password, role, totp) VALUES (?, ?, ?, ?, ?, ?)",
             {id, name, name + "@example.com", passwordHash, role, totp});
  }
  // A verified session of the account.
  std::string session(const std::string& accountId) {
    std::string token = secret::GenerateAlphanumeric(48);
    db->Exec("INSERT INTO portal_sessions (token_hash, account_id, verified) VALUES (?, ?, 1)",
             {secret::Hash(token), accountId});
    return token;
  }
  // The arguments the broker passes for a customer.
  static std::vector<std::string> portal(const std::string& command, const std::string& token,
                                         std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"portal", command, "--session=" + token, "--actor=user:test",
                                  "--client-ip=203.0.113.9"};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }
  // The text output of a run.
  std::string textOf(std::vector<std::string> args, const std::string& input = "") {
    auto r = testing_support::RunTavrion(args, input);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
  }
  // The current code of the secret, made new to the replay guard of the
  // account `id` (a code of a step already accepted is refused).
  std::string freshCode(const std::string& id = "a1") {
    db->Exec("UPDATE accounts SET totp_last_step = 0 WHERE id = ?", {id});
    return totp::code(theSecret, static_cast<uint64_t>(totp::StepAt(totp::Clock::now())));
  }

  static inline std::string passwordHash;
};
