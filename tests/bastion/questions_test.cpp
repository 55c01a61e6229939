// Every question of the daemon as a whole-program run, for both kinds of
// identity.
#include "fixture.hpp"

namespace bastion_test {
namespace {

class QuestionsTest : public Fixture {};

TEST_F(QuestionsTest, Resolve) {
  account("shop1");
  user("shop2");  // a panel operator whose name is not an account's
  struct Case {
    const char* login;
    const char* identity;
    const char* server;
    const char* kind;
  };
  const Case good[] = {
      {"ops1-web1", "ops1", "web1", "operator"},
      {"ops1-web-1", "ops1", "web-1", "operator"},
      {"shop2-web1", "shop2", "web1", "operator"},
      {"shop1-clerk-pos2", "shop1-clerk", "shop1.pos2", "account"},
      {"shop1-shop1-pos2", "shop1-shop1", "shop1.pos2", "account"},
      {"shop1-clerk-pos-2", "shop1-clerk", "shop1.pos-2", "account"},
  };
  for (const Case& c : good) {
    Answer r = Tavrion({"bastion", "resolve", std::string("--login=") + c.login});
    ASSERT_EQ(r.key(), "") << c.login << r.out;
    EXPECT_EQ(r.item(), json({{"operator", c.identity}, {"server", c.server}, {"kind", c.kind}})) << c.login;
  }
  // Logins of every wrong shape.
  const std::string longName(41, 'a');
  for (const std::string& login : std::vector<std::string>{"", "-", "opsone", "Ops1-web1", "o-web1", "-web1", "ops1-", "ops1--web1", "ops1-web1-", "ops1-Web1",
        "ops1-web_1", "ops1-web.1", "ops1-" + longName, std::string(33, 'a') + "-web1", "öps1-web1", "ops1-wéb1",
        "ops 1-web1", "ops1-web1\t", "shop1-pos2", "shop1-clerk-", "shop1-c-pos2", "shop1-clerk-pos_2",
        "shop1-clerk-pos2-", "shop1-clerk-" + std::string(31, 'a'), "shop1-Clerk-pos2", "shop1--pos2"})
    expectRefused({"bastion", "resolve", "--login=" + login}, "", "unauthorized", "invalid_login", "invalid login");
}

TEST_F(QuestionsTest, LookupKey) {
  user("keya", "operator");
  user("keyoff", "admin", true, "", "disable");
  user("keyb", "reader");
  panelKey("keya", "SHA256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  panelKey("keyoff", "SHA256:ooooooooooooooooooooooooooooooooooooooooooo");
  account("kacc");
  accountOperator("kacc", "clerk");
  accountKey("kacc-clerk", "SHA256:ccccccccccccccccccccccccccccccccccccccccccc");
  account("koff", true, "manager", "disable");
  accountOperator("koff", "clerk");
  accountKey("koff-clerk", "SHA256:ddddddddddddddddddddddddddddddddddddddddddd");

  Answer r = Tavrion({"bastion", "lookupKey", "--fingerprint=SHA256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   "--username=keya"});
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"username", "keya"}, {"role", "operator"}, {"totp_enabled", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_keys WHERE last_used_at IS NOT NULL"), 1);

  r = Tavrion({"bastion", "lookupKey", "--fingerprint=SHA256:ccccccccccccccccccccccccccccccccccccccccccc",
               "--username=kacc-clerk"});
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"username", "kacc-clerk"}, {"role", "operator"}, {"totp_enabled", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys WHERE last_used_at IS NOT NULL"), 1);

  struct Case {
    const char* fp;
    const char* username;
  };
  const Case refused[] = {
      {"SHA256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "keyb"},        // another operator's key
      {"SHA256:ooooooooooooooooooooooooooooooooooooooooooo", "keyoff"},      // a disabled operator
      {"SHA256:ddddddddddddddddddddddddddddddddddddddddddd", "koff-clerk"},  // a disabled account
      {"SHA256:ccccccccccccccccccccccccccccccccccccccccccc", "kacc-other"},
      {"SHA256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "kacc-clerk"},  // a panel key for an account login
      {"", ""},
  };
  for (const Case& c : refused)
    expectRefused({"bastion", "lookupKey", std::string("--fingerprint=") + c.fp, std::string("--username=") + c.username},
                  "", "unauthorized", "unknown_key", "no operator has this key");
}

TEST_F(QuestionsTest, VerifyCode) {
  std::string panel = user("codea");
  std::string owner = account("cacc");
  std::string clerk = accountOperator("cacc", "clerk");
  struct Case {
    std::string identity, secret;
  };
  for (const Case& c : {Case{"codea", panel}, Case{"cacc-cacc", owner}, Case{"cacc-clerk", clerk}}) {
    // One code for both tries: a second code taken later could fall in the
    // next step, which is a fresh code and no replay.
    const std::string code = CodeNow(c.secret);
    Answer r = Tavrion({"bastion", "verifyCode", "--username=" + c.identity}, code + "\n");
    ASSERT_EQ(r.key(), "") << c.identity << r.out;
    EXPECT_EQ(r.item(), json({{"username", c.identity}}));
    // The same code again is a replay.
    r = Tavrion({"bastion", "verifyCode", "--username=" + c.identity}, code + "\n");
    EXPECT_EQ(r.key(), "invalid_code") << c.identity;
    EXPECT_EQ(audits("bastion.login.failure", c.identity), 1) << c.identity;
    EXPECT_EQ(lastDetail("bastion.login.failure", c.identity), "second factor");
  }
  // The owner's code is the account's: the owner's own row has none.
  std::string wrongTable = CodeNow(clerk, 1);
  Answer r = Tavrion({"bastion", "verifyCode", "--username=cacc-cacc"}, wrongTable + "\n");
  EXPECT_EQ(r.key(), "invalid_code");

  // Codes of the wrong shape: refused before anything is counted or
  // audited, even without a database.
  int64_t failures = count("SELECT totp_failures FROM users WHERE username = 'codea'");
  for (const std::string& code : std::vector<std::string>{"", "12345", "1234567", "12345a", " 1234 5", "１２３４５６",
                                                          std::string("123\0" "45", 6)}) {
    expectRefused({"bastion", "verifyCode", "--username=codea"}, code + "\n", "validation_error", "invalid_code",
                  "the code must be 6 digits");
    Answer n = Tavrion({"bastion", "verifyCode", "--username=codea"}, code + "\n", noDatabase);
    EXPECT_EQ(n.key(), "invalid_code");
  }
  EXPECT_EQ(count("SELECT totp_failures FROM users WHERE username = 'codea'"), failures);
}

TEST_F(QuestionsTest, AuthorizePanelOperators) {
  user("azadmin");
  user("azop", "operator", true, "web");
  user("aznof", "operator", false);
  user("azread", "reader");
  user("azoff", "admin", true, "", "disable");
  server("azweb", 10, "shell", {"web"});
  server("azdb", 10, "shell", {"db"});
  server("azoffline", 181);
  server("azlimit", 176);
  server("aznew", std::nullopt);
  server("aznoshell", 10, "restart_service,reboot");
  account("azacc");
  server("azacc.pos2", 10, "shell", {"web"}, "azacc");

  struct Case {
    const char* user;
    const char* server;
    const char* reason;  // empty: allowed
    bool audited;
  };
  const Case cases[] = {
      {"azadmin", "azweb", "", false},
      {"azadmin", "azdb", "", false},
      {"azop", "azweb", "", false},
      {"azop", "azdb", "out_of_scope", true},
      {"azadmin", "azlimit", "", false},
      {"azadmin", "azoffline", "server_offline", false},
      {"azadmin", "aznew", "server_not_enrolled", false},
      {"azadmin", "aznoshell", "shell_not_allowed", false},
      {"aznof", "azdb", "totp_required", false},
      {"azread", "azweb", "role_cannot_connect", false},
      {"azoff", "azoffline", "operator_disabled", false},
      {"azadmin", "azacc.pos2", "", false},  // an administrator goes on to the policy
  };
  for (const Case& c : cases) {
    int64_t before = audits("bastion.denied", c.user);
    // Near the limit as this question is asked, not as the table began: the
    // questions before it may take seconds on a loaded machine.
    if (std::string(c.server) == "azlimit")
      db->Exec("UPDATE servers SET last_seen_at = NOW() - INTERVAL 176 SECOND WHERE name = 'azlimit'");
    Answer r = Tavrion({"bastion", "authorize", std::string("--username=") + c.user, std::string("--server=") + c.server});
    if (*c.reason == 0) {
      ASSERT_EQ(r.key(), "") << c.user << " " << c.server << r.out;
      EXPECT_EQ(r.item(), json({{"allowed", true}, {"server", c.server}}));
    } else {
      EXPECT_EQ(r.code(), "unauthorized") << c.user << " " << c.server;
      EXPECT_EQ(r.key(), c.reason) << c.user << " " << c.server;
      EXPECT_EQ(r.msg(), c.reason);
    }
    EXPECT_EQ(audits("bastion.denied", c.user), before + (c.audited ? 1 : 0)) << c.user << " " << c.server;
  }
  EXPECT_EQ(lastDetail("bastion.denied", "azop"), "azdb: out_of_scope");

  // A customer's device is out of scope for staff other than administrators,
  // with an audit row; a server that does not exist, without one.
  int64_t before = audits("bastion.denied", "azop");
  Answer r = Tavrion({"bastion", "authorize", "--username=azop", "--server=azacc.pos2"});
  EXPECT_EQ(r.key(), "out_of_scope");
  EXPECT_EQ(r.msg(), "no such server for you");
  EXPECT_EQ(audits("bastion.denied", "azop"), before + 1);
  expectRefused({"bastion", "authorize", "--username=azadmin", "--server=nosuch"}, "", "unauthorized", "out_of_scope",
                "no such server for you");
  expectRefused({"bastion", "authorize", "--username=nobody", "--server=azweb"}, "", "unauthorized",
                "operator_disabled", "unknown operator");
  // Another spelling of a name, which the database's collation would call
  // the same, is neither the operator nor the server.
  for (const std::string s : {"AZADMIN", "azadmin ", "\xc3\xa1zadmin"})
    expectRefused({"bastion", "authorize", "--username=" + s, "--server=azweb"}, "", "unauthorized",
                  "operator_disabled", "unknown operator");
  for (const std::string s : {"AZWEB", "azweb ", "\xc3\xa1zweb"})
    expectRefused({"bastion", "authorize", "--username=azadmin", "--server=" + s}, "", "unauthorized", "out_of_scope",
                  "no such server for you");
}

// A database that fails while the operator is read is reported as that
// failure, so the daemon's re-check can tell doubt from refusal.
TEST_F(QuestionsTest, AuthorizeReportsDatabaseFailure) {
  user("dbfail");
  server("dbfailweb");
  db->Simple("RENAME TABLE users TO users_away");
  Answer r = Tavrion({"bastion", "authorize", "--username=dbfail", "--server=dbfailweb"});
  db->Simple("RENAME TABLE users_away TO users");
  EXPECT_EQ(r.code(), "db_error") << r.out;
  EXPECT_EQ(r.key(), "query_failed");
  db->Simple("RENAME TABLE account_operators TO account_operators_away");
  r = Tavrion({"bastion", "authorize", "--username=dbf-clerk", "--server=dbf.pos"});
  db->Simple("RENAME TABLE account_operators_away TO account_operators");
  EXPECT_EQ(r.key(), "query_failed") << r.out;
  r = Tavrion({"bastion", "authorize", "--username=dbfail", "--server=dbfailweb"}, "", noDatabase);
  EXPECT_EQ(r.key(), "connection_failed");
}

TEST_F(QuestionsTest, AuthorizeAccountOperators) {
  account("sa");
  server("sa.pos1", 10, "shell", {}, "sa");
  server("sa.pos2", 10, "shell", {}, "sa");
  server("sa.old", 600, "shell", {}, "sa");
  accountOperator("sa", "clerk", {"sa.pos1", "sa.old"});
  accountOperator("sa", "nof", {"sa.pos1"}, false);
  accountOperator("sa", "off", {"sa.pos1"}, true, "disable");
  account("sb", true, "viewer");
  server("sb.pos1", 10, "shell", {}, "sb");
  accountOperator("sb", "clerk", {"sb.pos1"});
  account("sc", false);
  server("sc.pos1", 10, "shell", {}, "sc");
  account("sd", true, "manager", "disable");
  server("sd.pos1", 10, "shell", {}, "sd");
  server("other", 10, "shell");

  struct Case {
    const char* identity;
    const char* server;
    const char* key;
    const char* msg;
    bool audited;
  };
  const Case cases[] = {
      {"sa-clerk", "sa.pos1", "", "", false},
      // Other spellings of the operator and of the device.
      {"SA-CLERK", "sa.pos1", "operator_disabled", "unknown operator", false},
      {"sa-clerk ", "sa.pos1", "operator_disabled", "unknown operator", false},
      {"sa-clerk", "SA.POS1", "out_of_scope", "out_of_scope", true},
      {"sa-sa", "sa.pos1 ", "out_of_scope", "out_of_scope", true},
      {"sa-sa", "sa.pos2", "", "", false},  // the owner needs no assignment
      {"sa-clerk", "sa.pos2", "out_of_scope", "out_of_scope", true},
      {"sa-clerk", "other", "out_of_scope", "out_of_scope", true},
      {"sa-sa", "sb.pos1", "out_of_scope", "out_of_scope", true},
      {"sa-clerk", "sa.old", "server_offline", "server_offline", false},
      {"sa-nof", "sa.pos1", "totp_required", "totp_required", false},
      {"sa-off", "sa.pos1", "operator_disabled", "operator_disabled", false},
      {"sb-clerk", "sb.pos1", "operator_disabled", "operator_disabled", false},
      {"sb-sb", "sb.pos1", "operator_disabled", "operator_disabled", false},
      {"sc-sc", "sc.pos1", "totp_required", "totp_required", false},  // the account's own factor
      {"sd-sd", "sd.pos1", "operator_disabled", "operator_disabled", false},
      {"sa-nobody", "sa.pos1", "operator_disabled", "unknown operator", false},
  };
  for (const Case& c : cases) {
    int64_t before = audits("bastion.denied", c.identity);
    Answer r = Tavrion({"bastion", "authorize", std::string("--username=") + c.identity,
                     std::string("--server=") + c.server});
    EXPECT_EQ(r.key(), c.key) << c.identity << " " << c.server << r.out;
    if (*c.key == 0) {
      EXPECT_EQ(r.item(), json({{"allowed", true}, {"server", c.server}}));
    } else {
      EXPECT_EQ(r.code(), "unauthorized");
      EXPECT_EQ(r.msg(), c.msg) << c.identity << " " << c.server;
    }
    EXPECT_EQ(audits("bastion.denied", c.identity), before + (c.audited ? 1 : 0)) << c.identity << " " << c.server;
  }
  EXPECT_EQ(lastDetail("bastion.denied", "sa-clerk"), "other: out_of_scope");
}

TEST_F(QuestionsTest, QuotaRefusesAccountSessions) {
  testing_support::TempDir unused;
  account("qa", true, "manager", "enable", 1);
  server("qa.pos1", 10, "shell", {}, "qa");
  accountOperator("qa", "clerk", {"qa.pos1"});
  // 1 MiB of quota, 22000 measure rows of 48 bytes: over.
  db->Simple("SET SESSION max_recursive_iterations = 100000");
  db->Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) "
           "WITH RECURSIVE seq (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 22000) "
           "SELECT ?, TIMESTAMP('2026-01-01') + INTERVAL i SECOND, 0, 0, 0 FROM seq",
           {serverID("qa.pos1")});
  for (const char* who : {"qa-clerk", "qa-qa"}) {
    Answer r = Tavrion({"bastion", "authorize", std::string("--username=") + who, "--server=qa.pos1"});
    EXPECT_EQ(r.key(), "disk_quota_exceeded") << who << r.out;
    EXPECT_EQ(r.msg(), "the account has used all its disk");
    expectRefused({"bastion", "sessionStart", std::string("--username=") + who, "--server=qa.pos1", "--ip=192.0.2.1"},
                  "", "unauthorized", "disk_quota_exceeded", "the account has used all its disk");
  }
}

TEST_F(QuestionsTest, SessionStartAndEnd) {
  account("ss");
  server("ss.pos1", 10, "shell", {}, "ss");
  server("ssweb", 10);
  std::string ip60(60, '1');
  Answer r = Tavrion({"bastion", "sessionStart", "--username=ssop", "--server=ssweb", "--ip=" + ip60, "--via=web"});
  ASSERT_EQ(r.key(), "") << r.out;
  std::string id = r.item()["id"];
  EXPECT_EQ(id.size(), 36u);
  auto row = db->QueryRow("SELECT username, server_name, ip, via, account_id, ended_at FROM bastion_sessions WHERE id = ?",
                          {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(0), "ssop");
  EXPECT_EQ(row->Str(2), std::string(45, '1'));
  EXPECT_EQ(row->Str(3), "web");
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_TRUE(row->IsNull(5));
  EXPECT_EQ(lastDetail("bastion.session", "ssop"), "ssweb via web from " + ip60);

  r = Tavrion({"bastion", "sessionStart", "--username=ss-ss", "--server=ss.pos1", "--ip=192.0.2.7"});
  ASSERT_EQ(r.key(), "") << r.out;
  std::string owned = r.item()["id"];
  EXPECT_EQ(db->QueryRow("SELECT account_id, via FROM bastion_sessions WHERE id = ?", {owned})->Str(0), "ss");
  EXPECT_EQ(db->QueryRow("SELECT via FROM bastion_sessions WHERE id = ?", {owned})->Str(0), "ssh");

  for (const char* via : {"telnet", "", "SSH", "ssh "})
    expectRefused({"bastion", "sessionStart", "--username=ssop", "--server=ssweb", std::string("--via=") + via}, "",
                  "validation_error", "invalid_via", "--via is ssh, web or sftp");

  // Ending twice: both succeed, the second changes nothing.
  r = Tavrion({"bastion", "sessionEnd", "--id=" + id, "--bytes=1234", "--reason=exit\x01status"});
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.env["results"]["session"], json::array());
  r = Tavrion({"bastion", "sessionEnd", "--id=" + id, "--bytes=99", "--reason=again"});
  ASSERT_EQ(r.key(), "") << r.out;
  row = db->QueryRow("SELECT bytes, end_reason, ended_at IS NOT NULL FROM bastion_sessions WHERE id = ?", {id});
  EXPECT_EQ(row->Int(0), 1234);
  EXPECT_EQ(row->Str(1), "exit status");
  EXPECT_TRUE(row->Bool(2));
  r = Tavrion({"bastion", "sessionEnd", "--id=" + std::string(36, 'a'), "--bytes=-5", "--reason=" + std::string(80, 'r')});
  EXPECT_EQ(r.key(), "") << r.out;

  // Session ids of the wrong shape are refused before anything is asked.
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string(35, 'a'), std::string(37, 'a'), std::string(36, 'A'),
                          std::string(35, 'a') + "/", "../../../../etc/passwd/../../../../../x", std::string(36, 'g')})
    expectRefused({"bastion", "sessionEnd", "--id=" + bad, "--reason=x"}, "", "validation_error", "invalid_id",
                  "not a session id");
  Answer n = Tavrion({"bastion", "sessionEnd", "--id=x"}, "", noDatabase);
  EXPECT_EQ(n.key(), "invalid_id");
  EXPECT_NE(Tavrion({"bastion", "sessionEnd", "--id=" + id, "--bytes=twelve"}).exit, 0);
}

TEST_F(QuestionsTest, AgentAuthAndSweep) {
  server("agentweb");
  db->Exec("UPDATE servers SET token_hash = ? WHERE name = 'agentweb'", {secret::Hash("tok-agentweb")});
  Answer r = Tavrion({"bastion", "agentAuth"}, "  tok-agentweb \n");
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"name", "agentweb"}}));
  for (const std::string& bad : std::vector<std::string>{"", "\n", "tok-other\n", secret::Hash("tok-agentweb") + "\n"})
    expectRefused({"bastion", "agentAuth"}, bad, "unauthorized", "invalid_token",
                  "this server token does not exist or was revoked");

  db->Exec("UPDATE bastion_sessions SET ended_at = NOW() WHERE ended_at IS NULL");
  int64_t sweeps = audits("bastion.sweep", "sessions");
  r = Tavrion({"bastion", "sweep"});
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"closed", 0}}));
  EXPECT_EQ(audits("bastion.sweep", "sessions"), sweeps);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Tavrion({"bastion", "sessionStart", "--username=sweeper", "--server=agentweb"}).key(), "");
  r = Tavrion({"bastion", "sweep"});
  EXPECT_EQ(r.item(), json({{"closed", 2}}));
  EXPECT_EQ(audits("bastion.sweep", "sessions"), sweeps + 1);
  EXPECT_EQ(lastDetail("bastion.sweep", "sessions"), "2 left open by a previous run");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE username = 'sweeper' AND end_reason = 'daemon_restarted'"),
            2);
}

}  // namespace
}  // namespace bastion_test
