// Rows found by a name the caller gives are found by the name's bytes. The
// database's collation calls a name in capitals, with a trailing blank or
// with an accent the stored name; each command given such a spelling
// answers "not found" and changes nothing (rows, journal, cron file).
#include <cctype>

#include "core/secret/secret.hpp"
#include "isolated_fixture.hpp"

namespace {

using json = text::json;

class NameSpellings : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    for (const char* t : {"operator_keys", "users", "api_tokens", "servers", "webhooks", "portal_sessions", "accounts"})
      db->Exec(std::string("DELETE FROM ") + t);
  }
  // Every row of the tables these commands write, and the cron file.
  std::string snapshot() {
    std::string s;
    for (const char* t : {"users", "operator_keys", "panel_cron", "api_tokens", "servers", "server_actions",
                          "webhooks", "audit_log"})
      for (const auto& r : db->Query(std::string("SELECT * FROM ") + t)) {
        s += t;
        for (std::size_t i = 0; i < r.size(); ++i) s += "|" + r.OptStr(i).value_or("NULL");
        s += "\n";
      }
    return s + read(etc + "/cron.d/tavrion-panel");
  }
  void unchanged(const std::vector<std::string>& args, const std::string& key) {
    std::string before = snapshot();
    refused(args, "not_found", key);
    EXPECT_EQ(snapshot(), before) << args[0] << " " << args[1] << " " << args[2];
  }
};

// The stored name in capitals, with a trailing blank, and with its first
// vowel accented.
std::vector<std::string> spellings(const std::string& name) {
  std::string upper = name, accented = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto vowel = accented.find_first_of("aeio");
  const char* acute = accented[vowel] == 'a'   ? "\xc3\xa1"
                      : accented[vowel] == 'e' ? "\xc3\xa9"
                      : accented[vowel] == 'i' ? "\xc3\xad"
                                               : "\xc3\xb3";
  accented.replace(vowel, 1, acute);
  return {upper, name + " ", accented};
}

}  // namespace

TEST_F(NameSpellings, OperatorsServersTasksTokensAndDestinations) {
  ok({"user", "create", "--username=opsa", "--email=opsa@x"});
  ok({"user", "create", "--username=other", "--email=other@x"});
  std::string keyID =
      ok({"operatorKey", "create", "--username=opsa", "--name=laptop", "--key=" + newKey("k1")})[0]["id"];
  ok({"fleet", "create", "--name=web1"});
  db->Exec("UPDATE servers SET enrolled_at = NOW(), capabilities = 'restart_service'");
  ok({"panelCron", "create", "--name=nightly", "--schedule=0 6 * * *", "--command=fleet report"});
  ok({"apiToken", "create", "--name=deploy", "--scope=server.info"});
  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'acme', 'acme@x', 'h')");
  const std::string token = secret::GenerateAlphanumeric(48);
  db->Exec("INSERT INTO portal_sessions (token_hash, account_id, verified) VALUES (?, 'a1', 1)", {secret::Hash(token)});
  db->Exec("INSERT INTO webhooks (id, name, event_types, email, account_id) VALUES ('w1', 'acme.ops', '', 'acme@x', 'a1')");
  const std::string key2 = newKey("k2");
  const std::vector<std::string> portal = {"--session=" + token, "--actor=user:test", "--client-ip=203.0.113.9"};
  auto withPortal = [&](std::vector<std::string> args) {
    args.insert(args.end(), portal.begin(), portal.end());
    return args;
  };

  for (const std::string& s : spellings("opsa")) {
    const std::string u = "--username=" + s;
    unchanged({"user", "setRole", u, "--role=reader"}, "user_not_found");
    unchanged({"user", "resetPassword", u}, "user_not_found");
    unchanged({"user", "delete", u}, "user_not_found");
    unchanged({"operatorKey", "create", u, "--name=desk", "--key=" + key2}, "user_not_found");
    unchanged({"operatorKey", "delete", u, "--id=" + keyID}, "key_not_found");
    unchanged({"operatorKey", "revokeAll", u}, "key_not_found");
    EXPECT_EQ(ok({"operatorKey", "list", u}), json::array()) << s;
  }
  for (const std::string& s : spellings("web1")) {
    const std::string n = "--name=" + s;
    unchanged({"fleet", "delete", n}, "server_not_found");
    unchanged({"fleet", "tag", n, "--tags=db"}, "server_not_found");
    unchanged({"fleet", "maintenance", n, "--enabled"}, "server_not_found");
    unchanged({"fleet", "metrics", n}, "server_not_found");
    // The list drops its blanks: "web1 " names web1 there.
    if (s.back() != ' ')
      unchanged({"fleet", "actionRequest", "--names=" + s, "--action=restart_service", "--param=nginx.service"},
                "server_not_found");
  }
  for (const std::string& s : spellings("nightly")) {
    const std::string n = "--name=" + s;
    unchanged({"panelCron", "delete", n}, "panel_cron_not_found");
    unchanged({"panelCron", "disable", n}, "panel_cron_not_found");
    unchanged({"panelCron", "update", n, "--schedule=0 7 * * *"}, "panel_cron_not_found");
  }
  for (const std::string& s : spellings("deploy")) unchanged({"apiToken", "delete", "--name=" + s}, "api_token_not_found");
  for (const std::string& s : spellings("ops")) {
    unchanged(withPortal({"portal", "hookDelete", "--name=" + s}), "webhook_not_found");
    unchanged(withPortal({"portal", "hookState", "--name=" + s, "--state=disable"}), "webhook_not_found");
  }

  // Another spelling is a name of its own, unique by its bytes as it is found.
  ok({"apiToken", "create", "--name=DEPLOY", "--scope=server.info"});
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM api_tokens WHERE name = BINARY 'deploy'")->Int(0), 1);
}

// A task left under another spelling (by an older rule or another tool: the
// rule takes small letters only) no longer stands in the way of the name,
// which is then found and changed alone; the same name twice is still
// refused.
TEST_F(NameSpellings, ATaskOfAnotherSpellingLeavesTheNameFree) {
  db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES ('t1', 'NIGHTLY', '0 6 * * *', 'fleet report'),"
           " ('t2', 'nightly ', '0 6 * * *', 'fleet report')");
  const std::vector<std::string> create = {"panelCron", "create", "--name=nightly", "--schedule=0 6 * * *",
                                           "--command=fleet report"};
  ok(create);
  refused(create, "conflict", "panel_cron_already_exists");
  ok({"panelCron", "disable", "--name=nightly"});
  EXPECT_EQ(db->QueryRow("SELECT GROUP_CONCAT(CONCAT('[', name, ']') ORDER BY name) FROM panel_cron"
                         " WHERE state = 'disable' AND LOWER(name) LIKE 'nightly%'")
                ->Str(0),
            "[nightly]");
  ok({"panelCron", "delete", "--name=nightly"});
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM panel_cron WHERE LOWER(name) LIKE 'nightly%'")->Int(0), 2);
}
