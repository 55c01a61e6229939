// A migrated database shared by a test program (each test uses names of
// its own), the built program run as the broker runs it, and shortcuts that
// make operators, accounts and servers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"
#include "core/secret/secret.hpp"
#include "core/text/json.hpp"
#include "core/totp/totp.hpp"
#include "totp_codes.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace bastion_test {

using text::json;

struct Answer {
  int exit = -1;
  json env;
  std::string out, err;
  std::string key() const {
    if (!env.is_object()) return "<no envelope>";
    if (env.value("success", false)) return "";
    return env["errors"].value("key", "");
  }
  std::string msg() const { return env.is_object() && env.contains("errors") ? env["errors"].value("msg", "") : ""; }
  std::string code() const { return env.is_object() && env.contains("errors") ? env["errors"].value("code", "") : ""; }
  json item() const { return env["results"].begin().value()[0]; }
};

// Runs the program in JSON mode as the broker's bastion application does;
// `env` replaces variables of the test's own environment.
inline Answer Tavrion(std::vector<std::string> args, const std::string& input = "",
                   const std::vector<std::string>& env = {}) {
  proc::Spec s;
  s.argv.push_back(testing_support::TavrionBin());
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.argv.push_back("--output=json");
  s.argv.push_back("--actor=bastion");
  s.input = input;
  s.timeout = std::chrono::seconds(60);
  std::vector<std::string> vars;
  for (char** p = environ; *p; ++p) {
    std::string v(*p);
    bool replaced = false;
    for (const auto& e : env) replaced = replaced || v.substr(0, v.find('=') + 1) == e.substr(0, e.find('=') + 1);
    if (!replaced) vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  s.env = vars;
  proc::Result r = proc::Run(s);
  Answer out{r.exitCode, text::ParseJSON(r.out), r.out, r.err};
  if (out.env.is_discarded()) out.env = json();
  return out;
}

// A database address nobody answers at: a check that must come before the
// database is opened still answers with its own refusal.
inline const std::vector<std::string> noDatabase = {"TAVRION_DB_PORT=1", "TAVRION_DB_HOST=127.0.0.1"};

// The current code of a secret (or of a step beside it), computed here and
// not by the program. Good for at least the next 30 s for an offset of 0
// and 60 s for 1; a sequence for one identity takes TotpCodes.
inline std::string CodeNow(const std::string& secret, int64_t offset = 0) {
  return totp::code(secret, static_cast<uint64_t>(totp::StepAt(totp::Clock::now()) + offset));
}

class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("bastionq");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override { db = std::make_unique<store::Db>(store::Open()); }

  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }

  // Every row of the tables the questions write, to compare around a
  // refused call.
  std::string snapshot() {
    std::string s;
    for (const char* t : {"audit_log", "bastion_sessions", "terminal_tokens", "operator_keys", "account_operator_keys",
                          "users", "accounts", "account_operators"})
      for (const auto& r : db->Query(std::string("SELECT * FROM ") + t)) {
        s += t;
        for (std::size_t i = 0; i < r.size(); ++i) s += "|" + r.OptStr(i).value_or("NULL");
        s += "\n";
      }
    return s;
  }

  // A panel operator; gives its second-factor secret (empty: none).
  std::string user(const std::string& name, const std::string& role = "admin", bool totp = true,
                   const std::string& scope = "", const std::string& state = "enable") {
    std::string secret = totp ? totp::GenerateSecret() : "";
    db->Exec("INSERT INTO users (id, username, email, password, role, tag_scope, state, totp) "
             "VALUES (UUID(), ?, ?, 'x', ?, ?, ?, ?)",
             {name, name + "@x", role, scope, state, totp ? std::optional<std::string>(secret) : std::nullopt});
    return secret;
  }

  // A server; `seenAgo` in seconds (none: never reported), `enrolled`
  // with it.
  void server(const std::string& name, std::optional<int> seenAgo = 10, const std::string& caps = "shell,reboot",
              const std::vector<std::string>& tags = {}, std::optional<std::string> accountID = std::nullopt) {
    std::string id = secret::NewUUID();
    db->Exec(
        "INSERT INTO servers (id, name, capabilities, account_id, enrolled_at, last_seen_at) VALUES (?, ?, ?, ?, "
        "IF(? IS NULL, NULL, NOW() - INTERVAL 1 DAY), IF(? IS NULL, NULL, NOW() - INTERVAL ? SECOND))",
        {id, name, caps, accountID, seenAgo, seenAgo, seenAgo.value_or(0)});
    for (const auto& t : tags) db->Exec("INSERT INTO server_tags (server_id, tag) VALUES (?, ?)", {id, t});
  }
  std::string serverID(const std::string& name) {
    return db->QueryRow("SELECT id FROM servers WHERE name = ?", {name})->Str(0);
  }

  // A customer account with its owner operator row; gives the account's
  // second-factor secret. `diskMB` makes a package.
  std::string account(const std::string& name, bool totp = true, const std::string& role = "manager",
                      const std::string& state = "enable", std::optional<int> diskMB = std::nullopt) {
    std::string secret = totp ? totp::GenerateSecret() : "";
    std::optional<std::string> pkg;
    if (diskMB) {
      pkg = secret::NewUUID();
      db->Exec("INSERT INTO packages (id, name, disk_mb) VALUES (?, ?, ?)", {*pkg, "p-" + name, *diskMB});
    }
    db->Exec("INSERT INTO accounts (id, username, email, password, state, role, totp, package_id) "
             "VALUES (?, ?, ?, 'x', ?, ?, ?, ?)",
             {name, name, name + "@x", state, role, totp ? std::optional<std::string>(secret) : std::nullopt, pkg});
    db->Exec("INSERT INTO account_operators (id, account_id, name, username, owner) VALUES (UUID(), ?, ?, ?, 1)",
             {name, name, name + "-" + name});
    return secret;
  }
  // An account operator (not the owner) with its own second factor and the
  // devices assigned to it; gives the secret.
  std::string accountOperator(const std::string& accountName, const std::string& op,
                              const std::vector<std::string>& devices = {}, bool totp = true,
                              const std::string& state = "enable") {
    std::string secret = totp ? totp::GenerateSecret() : "";
    std::string id = secret::NewUUID();
    db->Exec("INSERT INTO account_operators (id, account_id, name, username, state, totp) VALUES (?, ?, ?, ?, ?, ?)",
             {id, accountName, op, accountName + "-" + op, state,
              totp ? std::optional<std::string>(secret) : std::nullopt});
    for (const auto& d : devices)
      db->Exec("INSERT INTO account_operator_servers (operator_id, server_id) VALUES (?, ?)", {id, serverID(d)});
    return secret;
  }
  void panelKey(const std::string& user, const std::string& fingerprint) {
    db->Exec("INSERT INTO operator_keys (id, user_id, name, public_key, fingerprint) "
             "SELECT UUID(), id, ?, 'ssh-ed25519 AAAA', ? FROM users WHERE username = ?",
             {"k" + fingerprint.substr(7, 8), fingerprint, user});
  }
  void accountKey(const std::string& identity, const std::string& fingerprint) {
    db->Exec("INSERT INTO account_operator_keys (id, operator_id, name, public_key, fingerprint) "
             "SELECT UUID(), id, 'k', 'ssh-ed25519 AAAA', ? FROM account_operators WHERE username = ?",
             {fingerprint, identity});
  }
  int64_t audits(const std::string& action, const std::string& target) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ? AND target = ?", {action, target});
  }
  std::string lastDetail(const std::string& action, const std::string& target) {
    auto r = db->QueryRow("SELECT detail FROM audit_log WHERE action = ? AND target = ? ORDER BY id DESC LIMIT 1",
                          {action, target});
    return r ? r->Str(0) : "<none>";
  }

  // A refusal with its code, key and message, that changes nothing.
  void expectRefused(const std::vector<std::string>& args, const std::string& input, const std::string& code,
                     const std::string& key, const std::string& msg) {
    std::string before = snapshot();
    Answer r = Tavrion(args, input);
    std::string where;
    for (const auto& a : args) where += a + " ";
    EXPECT_EQ(r.exit, 1) << where << r.out << r.err;
    EXPECT_EQ(r.code(), code) << where << r.out;
    EXPECT_EQ(r.key(), key) << where << r.out;
    if (!msg.empty()) {
      EXPECT_EQ(r.msg(), msg) << where;
    }
    EXPECT_EQ(snapshot(), before) << where;
  }

  static inline testing_support::TestDatabase* database = nullptr;
  std::unique_ptr<store::Db> db;
};

}  // namespace bastion_test
