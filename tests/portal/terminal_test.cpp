#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "bastion/tokens.hpp"
#include "core/totp/totp.hpp"
#include "portal/terminal.hpp"
#include "portal_fixture.hpp"

using namespace std::chrono;

namespace {
// The code of the i-th step after t0, and that step's time.
std::string codeAfter(int i) { return totp::code(theSecret, static_cast<uint64_t>(step0 + i)); }
totp::Clock::time_point at(int i) { return t0 + seconds(30 * i); }
}  // namespace

class TerminalTest : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    addAccount("a1", "acme", "manager", std::string(theSecret));
  }
  portal::Issued issue(const std::string& token, const std::string& device, int step,
                       const std::string& kind = "terminal") {
    return portal::terminalToken(connect(), customer, token, kind, device, codeAfter(step), dir.path(), at(step));
  }
  std::string newSession(const std::string& accountId, const std::string& username, const std::string& server,
                         bool ended, int ageSeconds = 0) {
    std::string id = secret::NewUUID();
    db->Exec("INSERT INTO bastion_sessions (id, username, server_name, via, started_at, ended_at, end_reason, account_id)"
             " VALUES (?, ?, ?, 'web', NOW() - INTERVAL ? SECOND, IF(?, NOW(), NULL), IF(?, 'closed', ''), ?)",
             {id, username, server, ageSeconds, ended, ended, accountId});
    return id;
  }
  void writeRecording(const std::string& id, std::size_t bytes) {
    std::ofstream(dir.file(id + ".cast")) << std::string(bytes, 'x');
  }
  testing_support::TempDir dir;
};

// The input before the database (kind, device, code), the session, the
// role, the second factor and its code, then the access to the device.
TEST_F(TerminalTest, PrecedenceOfTokenChecks) {
  addAccount("a2", "peek", "viewer", std::string(theSecret));
  addAccount("a3", "open", "manager");
  addAccount("a4", "beta", "manager", std::string(theSecret));
  addServer("s1", "acme.web", "a1");
  addServer("s2", "beta.web", "a4");
  addServer("s3", "acme.new", "a1", true, false);
  addServer("s4", "acme.quiet", "a1");
  db->Exec("UPDATE servers SET last_seen_at = NOW() - INTERVAL 240 SECOND WHERE id = 's4'");
  addServer("s5", "acme.noshell", "a1", true, true, "restart_service,reboot");
  std::string manager = addSession("a1"), viewer = addSession("a2"), noTotp = addSession("a3");
  expectChecks({
      {"observe, bad device and code",
       [&] { portal::terminalToken(connect(), customer, manager, "observe", "-", "x", dir.path(), t0); }, true,
       "invalid_kind", 0},
      {"empty kind", [&] { portal::terminalToken(connect(), customer, manager, "", "web", codeAfter(0), dir.path(), t0); },
       true, "invalid_kind", 0},
      {"bad device and code",
       [&] { portal::terminalToken(connect(), customer, manager, "files", "Web", "x", dir.path(), t0); }, true,
       "invalid_device_name", 0},
      {"five digits",
       [&] { portal::terminalToken(connect(), customer, manager, "files", "web", "12345", dir.path(), t0); }, true,
       "invalid_code", 0},
      {"database down", [&] { issue(manager, "web", 0); }, true, "connection_failed", 1},
      {"no session", [&] { issue("", "web", 0); }, false, "invalid_session", 1},
      {"viewer", [&] { issue(viewer, "web", 0); }, false, "role_forbidden", 1},
      {"second factor off", [&] { issue(noTotp, "web", 0); }, false, "totp_required", 1},
      {"wrong code",
       [&] { portal::terminalToken(connect(), customer, manager, "terminal", "web", "000000", dir.path(), t0); },
       false, "invalid_code", 1},
      {"no such device of the account", [&] { issue(manager, "beta-web", 1); }, false, "out_of_scope", 1},
      {"never enrolled", [&] { issue(manager, "new", 2); }, false, "server_not_enrolled", 1},
      {"silent four minutes", [&] { issue(manager, "quiet", 3); }, false, "server_offline", 1},
      {"no shell", [&] { issue(manager, "noshell", 4); }, false, "shell_not_allowed", 1},
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens"), 0);
  EXPECT_EQ(audits("portal.terminalToken.denied", "peek", "role"), 1);
  EXPECT_EQ(audits("portal.terminal.denied", "acme", "second factor"), 1);
  for (const char* device : {"beta-web", "new", "quiet", "noshell"}) EXPECT_EQ(audits("portal.terminal.denied", "acme", device), 1);
  // The owner operator was made on the way; the account without a second
  // factor never got that far.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE username = 'acme-acme' AND owner = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators"), 1);
}

TEST_F(TerminalTest, TokensAreSingleUseForThirtySeconds) {
  addServer("s1", "acme.web", "a1");
  std::string t = addSession("a1");
  auto first = issue(t, "web", 0);
  EXPECT_EQ(first.token.size(), 48u);
  EXPECT_EQ(first.server, "acme.web");
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens WHERE token_hash = ? AND username = 'acme-acme'"
                  " AND server_name = 'acme.web' AND kind = 'terminal' AND session_id IS NULL AND used_at IS NULL"
                  " AND TIMESTAMPDIFF(SECOND, NOW(), expires_at) BETWEEN 29 AND 30",
                  {secret::Hash(first.token)}),
            1);
  EXPECT_EQ(audits("portal.terminal.terminal", "acme", "acme.web"), 1);
  // The same code again: the replay guard.
  EXPECT_EQ(keyOf([&] { issue(t, "web", 0); }), "invalid_code");
  EXPECT_EQ(audits("portal.terminal.denied", "acme", "second factor"), 1);
  auto files = issue(t, "web", 1, "files");
  EXPECT_EQ(audits("portal.terminal.files", "acme", "acme.web"), 1);

  // Each is spent once, of its own kind; two racing spends: one wins.
  EXPECT_EQ(keyOf([&] { bastion::consumeWebToken(*db, files.token, "terminal"); }), "invalid_token");
  std::vector<std::future<std::string>> spends;
  for (int i = 0; i < 2; ++i)
    spends.push_back(std::async(std::launch::async, [&] {
      store::InitThread();
      std::string key;
      {
        store::Db own = store::Open();
        key = keyOf([&] { EXPECT_EQ(bastion::consumeWebToken(own, first.token, "terminal").username, "acme-acme"); });
      }
      store::EndThread();
      return key;
    }));
  std::multiset<std::string> keys{spends[0].get(), spends[1].get()};
  EXPECT_EQ(keys, (std::multiset<std::string>{"", "invalid_token"}));
  EXPECT_EQ(bastion::consumeWebToken(*db, files.token, "files").second, "acme.web");
  // Past its 30 seconds a token is refused.
  auto late = issue(t, "web", 2);
  db->Exec("UPDATE terminal_tokens SET expires_at = NOW() - INTERVAL 1 SECOND WHERE token_hash = ?",
           {secret::Hash(late.token)});
  EXPECT_EQ(keyOf([&] { bastion::consumeWebToken(*db, late.token, "terminal"); }), "invalid_token");
}

TEST_F(TerminalTest, OverQuotaAccountGetsNoToken) {
  addServer("s1", "acme.web", "a1");
  std::string t = addSession("a1");
  db->Exec("INSERT INTO packages (id, name, disk_mb) VALUES ('p1', 'tiny', 1)");
  db->Exec("UPDATE accounts SET package_id = 'p1' WHERE id = 'a1'");
  writeRecording(newSession("a1", "acme-acme", "acme.web", true), 1048577);
  try {
    issue(t, "web", 0);
    ADD_FAILURE() << "issued";
  } catch (const AppError& e) {
    EXPECT_EQ(e.Code + "/" + e.Key + "/" + e.Msg, "unauthorized/disk_quota_exceeded/the account has used all its disk");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_tokens"), 0);
}

TEST_F(TerminalTest, RecordingsOfTheAccountsLogins) {
  addAccount("a2", "beta");
  std::string t = addSession("a1");
  std::string own = newSession("a1", "acme-acme", "acme.web", true, 300);
  std::string op = newSession("a1", "acme-ops", "acme.db", false, 200);  // still open
  std::string linked = newSession("a1", "acme-ops", "acme.web", true, 100);
  std::string missing = newSession("a1", "acme-acme", "acme.gone", true, 50);
  newSession("a1", "staff", "acme.web", true, 10);   // the panel's staff on a device
  newSession("a2", "beta-beta", "beta.web", true, 5);  // another account
  writeRecording(own, 1234);
  writeRecording(op, 7);
  writeRecording("elsewhere", 99);
  ASSERT_EQ(::symlink(dir.file("elsewhere.cast").c_str(), dir.file(linked + ".cast").c_str()), 0);

  auto items = portal::recordings(connect(), t, dir.path());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], missing);
  EXPECT_EQ(items[0]["size"], -1);
  EXPECT_EQ(items[0]["device"], "gone");
  EXPECT_EQ(items[1]["size"], -1);  // a link is not followed
  EXPECT_EQ(items[2]["ended_at"], nullptr);
  EXPECT_EQ(items[2]["size"], 7);
  EXPECT_EQ(items[2]["operator"], "acme-ops");
  EXPECT_EQ(items[3]["size"], 1234);
  EXPECT_EQ(items[3]["via"], "web");
  EXPECT_EQ(items[3]["end_reason"], "closed");
  EXPECT_TRUE(items[3]["started_at"].is_string());
  EXPECT_EQ(items[3].size(), 8u);
}

TEST_F(TerminalTest, RecordingDelete) {
  addAccount("a2", "beta");
  addAccount("a3", "peek", "viewer");
  std::string t = addSession("a1"), viewer = addSession("a3");
  std::string done = newSession("a1", "acme-acme", "acme.web", true);
  std::string open = newSession("a1", "acme-ops", "acme.web", false);
  std::string staff = newSession("a1", "staff", "acme.web", true);
  std::string foreign = newSession("a2", "beta-beta", "beta.web", true);
  std::string stuck = newSession("a1", "acme-acme", "acme.web", true);
  writeRecording(done, 10);
  ASSERT_EQ(::mkdir(dir.file(stuck + ".cast").c_str(), 0700), 0);  // no recording, and unlink cannot remove it
  struct {
    const char* what;
    std::string token, id;
    bool dbDown;
    std::string key;
    int connects;
  } cases[] = {
      {"not an id", t, "../../etc/passwd", true, "invalid_session", 0},
      {"upper case", t, "ABCDEFAB-0000-4000-8000-000000000000", true, "invalid_session", 0},
      {"database down", t, done, true, "connection_failed", 1},
      {"no session", "", done, false, "invalid_session", 1},
      {"viewer", viewer, done, false, "role_forbidden", 1},
      {"open session", t, open, false, "recording_not_found", 1},
      {"staff session", t, staff, false, "recording_not_found", 1},
      {"another account's", t, foreign, false, "recording_not_found", 1},
      {"unknown", t, secret::NewUUID(), false, "recording_not_found", 1},
      {"cannot be removed", t, stuck, false, "", 1},
      {"finished", t, done, false, "", 1},
      {"again", t, done, false, "recording_not_found", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    connects = 0;
    connectFails = c.dbDown;
    EXPECT_EQ(keyOf([&] { portal::recordingDelete(connect(), customer, c.token, c.id, dir.path()); }), c.key);
    EXPECT_EQ(connects, c.connects);
  }
  connectFails = false;
  struct stat st;
  EXPECT_NE(::lstat(dir.file(done + ".cast").c_str(), &st), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ?", {done}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ?", {stuck}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions"), 3);
  EXPECT_EQ(audits("portal.recordingDelete", "acme", done), 1);
  EXPECT_EQ(audits("portal.recordingDelete", "acme", stuck), 1);
  EXPECT_EQ(audits("portal.recordingDelete.denied", "peek", "role"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 3);
  // A recording already gone is no failure.
  std::string gone = newSession("a1", "acme-acme", "acme.web", true);
  EXPECT_EQ(keyOf([&] { portal::recordingDelete(connect(), customer, t, gone, dir.path()); }), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bastion_sessions WHERE id = ?", {gone}), 0);
}
