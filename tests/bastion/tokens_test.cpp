// Single-use tokens: issue with a code computed here, spend through the
// program, and the guarded spend under a race.
#include <thread>

#include "fixture.hpp"

namespace bastion_test {
namespace {

using namespace std::chrono_literals;

class TokensTest : public Fixture {
 protected:
  std::string issue(const std::string& user, testing_support::TotpCodes& codes, const std::string& server,
                    const std::string& kind = "terminal") {
    Answer r = Tavrion({"terminal", "token", "--kind=" + kind, "--username=" + user, "--server=" + server},
                       codes.next() + "\n");
    EXPECT_EQ(r.key(), "") << r.out;
    if (!r.key().empty()) return "";
    EXPECT_EQ(r.item()["server"], server);
    EXPECT_EQ(r.item()["expires_in"], 30);
    std::string token = r.item()["token"];
    EXPECT_EQ(token.size(), 48u);
    return token;
  }
  Answer consume(const std::string& token, const std::string& kind = "") {
    std::vector<std::string> args = {"bastion", "webConsume", "--ip=192.0.2.9"};
    if (!kind.empty()) args.push_back("--kind=" + kind);
    return Tavrion(args, token + "\n");
  }
  void expectSpendRefused(const Answer& r, const std::string& what) {
    EXPECT_EQ(r.code(), "unauthorized") << what << r.out;
    EXPECT_EQ(r.key(), "invalid_token") << what;
    EXPECT_EQ(r.msg(), "this token is unknown, used or expired") << what;
  }
};

TEST_F(TokensTest, TerminalAndFilesTokens) {
  testing_support::TotpCodes adm(user("tkadmin"), 20s);
  server("tkweb");
  std::string t = issue("tkadmin", adm, "tkweb", "terminal");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE token_hash = ?", {secret::Hash(t)}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE token_hash = ?", {t}), 0);  // never in the clear
  EXPECT_EQ(lastDetail("terminal.token", "tkadmin"), "tkweb");
  expectSpendRefused(consume(t, "files"), "terminal token as files");
  Answer r = consume(t);
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"username", "tkadmin"}, {"server", "tkweb"}}));
  expectSpendRefused(consume(t), "spent twice");

  std::string f = issue("tkadmin", adm, "tkweb", "files");
  EXPECT_EQ(lastDetail("terminal.files", "tkadmin"), "tkweb");
  expectSpendRefused(consume(f), "files token as terminal");
  r = consume(f, "files");
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item()["server"], "tkweb");

  // Expired: the database's clock decides.
  std::string old = issue("tkadmin", adm, "tkweb", "terminal");
  db->Exec("UPDATE terminal_tokens SET expires_at = NOW() - INTERVAL 1 SECOND WHERE token_hash = ?",
           {secret::Hash(old)});
  expectSpendRefused(consume(old), "expired");

  for (const std::string& bad : std::vector<std::string>{"", "nope", t + "x", secret::Hash(t)}) {
    std::string before = snapshot();
    expectSpendRefused(consume(bad), "bad token " + bad);
    EXPECT_EQ(snapshot(), before);
  }
  // The kind is checked before the database is opened.
  for (const char* kind : {"observe", "Terminal", "x"}) {
    Answer n = Tavrion({"bastion", "webConsume", std::string("--kind=") + kind}, t + "\n", noDatabase);
    expectSpendRefused(n, kind);
  }
}

TEST_F(TokensTest, IssueRefusals) {
  std::string op = user("tkop", "operator", true, "web");
  std::string nof = user("tknof", "operator", false);
  std::string adm = user("tkadm2");
  server("tkdb", 10, "shell", {"db"});
  server("tkweb2", 10, "shell", {"web"});
  account("tkacc");
  server("tkacc.pos", 10, "shell", {"web"}, "tkacc");

  auto run = [&](const std::string& who, const std::string& secret, const std::string& srv, int64_t step) {
    return Tavrion({"terminal", "token", "--username=" + who, "--server=" + srv}, CodeNow(secret, step) + "\n");
  };
  Answer r = run("tkop", op, "tkdb", 0);
  EXPECT_EQ(r.key(), "out_of_scope");
  EXPECT_EQ(r.msg(), "out_of_scope");
  EXPECT_EQ(lastDetail("terminal.denied", "tkop"), "tkdb: out_of_scope");
  // A customer's device, though the policy would allow it.
  r = run("tkop", op, "tkacc.pos", 1);
  EXPECT_EQ(r.key(), "out_of_scope");
  EXPECT_EQ(r.msg(), "no such server for you");
  EXPECT_EQ(lastDetail("terminal.denied", "tkop"), "tkacc.pos: out_of_scope");
  r = run("tkadm2", adm, "tkacc.pos", 0);
  EXPECT_EQ(r.key(), "") << r.out;
  r = run("tkadm2", adm, "nosuch", 1);
  EXPECT_EQ(r.key(), "out_of_scope");
  EXPECT_EQ(r.msg(), "no such server for you");
  // No second factor: the code check refuses, audited.
  r = Tavrion({"terminal", "token", "--username=tknof", "--server=tkweb2"}, "123456\n");
  EXPECT_EQ(r.key(), "invalid_code");
  EXPECT_EQ(lastDetail("terminal.denied", "tknof"), "second factor");
  r = Tavrion({"terminal", "token", "--username=tkop", "--server=tkweb2"}, "000000\n");
  EXPECT_EQ(r.key(), "invalid_code");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE username IN ('tkop', 'tknof')"), 0);

  // Refused before the database is opened.
  struct Case {
    std::vector<std::string> args;
    std::string input, key, msg;
  };
  const Case early[] = {
      {{"terminal", "token", "--kind=observe", "--username=tkop", "--server=tkweb2"}, "123456\n", "invalid_kind",
       "--kind is terminal or files"},
      {{"terminal", "token", "--username=tkop", "--server=tkweb2"}, "12345\n", "invalid_code",
       "the code must be 6 digits"},
      {{"terminal", "token", "--username=tkop", "--server=tkweb2"}, "12a456\n", "invalid_code",
       "the code must be 6 digits"},
      {{"terminal", "observeToken", "--username=tkadm2", "--session=" + std::string(36, 'a')}, "1234567\n",
       "invalid_code", "the code must be 6 digits"},
      {{"terminal", "observeToken", "--username=tkadm2", "--session=" + std::string(36, 'A')}, "123456\n",
       "invalid_session", "invalid session id"},
      {{"terminal", "observeToken", "--username=tkadm2", "--session=../x"}, "123456\n", "invalid_session",
       "invalid session id"},
  };
  for (const Case& c : early) {
    Answer n = Tavrion(c.args, c.input, noDatabase);
    EXPECT_EQ(n.code(), "validation_error") << c.args[1] << " " << c.input;
    EXPECT_EQ(n.key(), c.key) << c.args[1] << " " << c.input;
    EXPECT_EQ(n.msg(), c.msg);
  }
}

TEST_F(TokensTest, Observation) {
  std::string adm = user("obadmin");
  std::string op = user("obop", "operator");
  std::string gone = user("obgone");
  std::string adm2 = user("obadmin2");
  server("obweb");
  std::string live = Tavrion({"bastion", "sessionStart", "--username=x", "--server=obweb", "--via=web"}).item()["id"];
  std::string sftp = Tavrion({"bastion", "sessionStart", "--username=x", "--server=obweb", "--via=sftp"}).item()["id"];
  std::string ended = Tavrion({"bastion", "sessionStart", "--username=x", "--server=obweb"}).item()["id"];
  ASSERT_EQ(Tavrion({"bastion", "sessionEnd", "--id=" + ended}).key(), "");

  testing_support::TotpCodes admCodes(adm, 20s), admCodes2(adm2, 20s), opCodes(op, 20s), goneCodes(gone, 20s);
  auto ask = [&](const std::string& who, testing_support::TotpCodes& codes, const std::string& session) {
    return Tavrion({"terminal", "observeToken", "--username=" + who, "--session=" + session}, codes.next() + "\n");
  };
  Answer r = ask("obadmin", admCodes, live);
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item()["session"], live);
  std::string token = r.item()["token"];
  EXPECT_EQ(lastDetail("session.observe", "obadmin"), live + " on obweb");
  // Not a terminal token.
  expectSpendRefused(Tavrion({"bastion", "webConsume"}, token + "\n"), "observe as terminal");
  r = Tavrion({"bastion", "observeConsume", "--ip=192.0.2.1"}, token + "\n");
  ASSERT_EQ(r.key(), "") << r.out;
  EXPECT_EQ(r.item(), json({{"username", "obadmin"}, {"session", live}}));
  expectSpendRefused(Tavrion({"bastion", "observeConsume"}, token + "\n"), "spent twice");

  r = ask("obop", opCodes, live);
  EXPECT_EQ(r.code(), "forbidden");
  EXPECT_EQ(r.key(), "role_forbidden");
  EXPECT_EQ(lastDetail("session.observe.denied", "obop"), live + ": not an administrator");
  struct NotLive {
    std::string who;
    testing_support::TotpCodes& codes;
    std::string session;
  };
  for (const NotLive& c : {NotLive{"obadmin", admCodes, sftp}, NotLive{"obadmin", admCodes, ended},
                           NotLive{"obadmin2", admCodes2, std::string(36, 'b')}}) {
    r = ask(c.who, c.codes, c.session);
    EXPECT_EQ(r.key(), "session_not_live") << c.session << r.out;
    EXPECT_EQ(r.code(), "not_found");
  }

  // Demoted before the spend: refused.
  r = ask("obgone", goneCodes, live);
  ASSERT_EQ(r.key(), "") << r.out;
  db->Exec("UPDATE users SET role = 'operator' WHERE username = 'obgone'");
  expectSpendRefused(Tavrion({"bastion", "observeConsume"}, r.item()["token"].get<std::string>() + "\n"), "demoted");
}

// Of runs presenting one token at once, exactly one is answered.
TEST_F(TokensTest, RacingSpendsHaveOneWinner) {
  testing_support::TotpCodes adm(user("rcadmin"), 20s);
  server("rcweb");
  for (int round = 0; round < 3; ++round) {
    std::string t = issue("rcadmin", adm, "rcweb", "terminal");
    ASSERT_FALSE(t.empty());
    constexpr int racers = 4;
    std::vector<Answer> answers(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) threads.emplace_back([&, i] { answers[i] = consume(t); });
    for (auto& th : threads) th.join();
    int won = 0;
    for (const Answer& a : answers) {
      if (a.key().empty()) {
        ++won;
        EXPECT_EQ(a.item()["username"], "rcadmin");
      } else {
        expectSpendRefused(a, "racer");
      }
    }
    EXPECT_EQ(won, 1) << "round " << round;
  }
}

// Every issue clears rows whose expiry is more than an hour past.
TEST_F(TokensTest, OldRowsAreCleared) {
  testing_support::TotpCodes adm(user("cladmin"), 20s);
  server("clweb");
  db->Exec("INSERT INTO terminal_tokens (token_hash, username, server_name, expires_at, used_at) VALUES "
           "(REPEAT('a', 64), 'x', 'y', NOW() - INTERVAL 61 MINUTE, NULL), "
           "(REPEAT('b', 64), 'x', 'y', NOW() - INTERVAL 2 DAY, NOW()), "
           "(REPEAT('c', 64), 'x', 'y', NOW() - INTERVAL 59 MINUTE, NULL)");
  issue("cladmin", adm, "clweb");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE username = 'x'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE token_hash = REPEAT('c', 64)"), 1);
}

}  // namespace
}  // namespace bastion_test
