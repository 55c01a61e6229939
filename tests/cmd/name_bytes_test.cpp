// A name refused as existing is the one found: the unique keys of the names
// that identify a row compare their bytes, as every lookup of them does.
// Names that differ only in capitals or a trailing blank are names of their
// own, each made, found and changed by its own bytes, and the same name
// twice is still refused.
#include <functional>

#include "portal_space_fixture.hpp"

using json = text::json;

namespace {

struct Kind {
  std::string what;
  // Other spellings a row may hold: made through `make` where the name's
  // rule allows them, else written as rows (what an older rule or another
  // tool left) before `name` is made.
  std::vector<std::string> others;
  std::string name;
  // The command that makes a name, and its standard input.
  std::function<std::vector<std::string>(const std::string&)> make;
  std::function<std::string()> input;
  std::function<void(const std::string&)> row;
  // Finds the name by the commands that look it up and checks that they
  // acted on that row alone.
  std::function<void(const std::string&)> found;
  std::string duplicateKey;
};

}  // namespace

TEST_F(PortalSpaceTest, NamesThatDifferInCapitalsOrABlankAreNamesOfTheirOwn) {
  addAccount("a1", "acme", "manager", std::string(theSecret));
  const std::string token = session("a1");
  auto one = [&](const std::string& sql, const std::string& name) { return count(sql, {name}); };
  auto args = [](std::vector<std::string> a) { return a; };
  int n = 0;
  const std::vector<Kind> kinds = {
      {"package",
       {"Gold", "GOLD"},
       "gold",
       [&](const std::string& v) { return args({"package", "create", "--name=" + v}); },
       nullptr,
       nullptr,
       [&](const std::string& v) {
         ok({"package", "setLimit", "--name=" + v, "--disk-mb=77"});
         EXPECT_EQ(one("SELECT COUNT(*) FROM packages WHERE disk_mb = 77 AND name = BINARY ?", v), 1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM packages WHERE disk_mb = 77"), 1);
         ok({"package", "delete", "--name=" + v});
         EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 2);
       },
       "package_already_exists"},
      {"API token",
       {"Deploy", "deploy ", "DEPLOY"},
       "deploy",
       [&](const std::string& v) { return args({"apiToken", "create", "--name=" + v, "--scope=server.info"}); },
       nullptr,
       nullptr,
       [&](const std::string& v) {
         ok({"apiToken", "delete", "--name=" + v});
         EXPECT_EQ(one("SELECT COUNT(*) FROM api_tokens WHERE name = BINARY ?", v), 0);
         EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 3);
       },
       "api_token_already_exists"},
      {"destination of the administrators",
       {"Alerts", "alerts ", "ALERTS"},
       "alerts",
       [&](const std::string& v) {
         return args({"webhook", "create", "--name=" + v, "--eventTypes=alert_opened", "--email=ops@example.org"});
       },
       nullptr,
       nullptr,
       [&](const std::string& v) {
         int listed = 0;
         for (const auto& item : ok({"webhook", "list"})) listed += item["name"] == v;
         EXPECT_EQ(listed, 1);
       },
       "webhook_already_exists"},
      {"destination of a customer",
       {"Ops", "OPS"},
       "ops",
       [&](const std::string& v) { return portal("hookCreate", token, {"--name=" + v, "--email=acme@example.com"}); },
       nullptr,
       nullptr,
       [&](const std::string& v) {
         ok(portal("hookState", token, {"--name=" + v, "--state=disable"}));
         EXPECT_EQ(one("SELECT COUNT(*) FROM webhooks WHERE state = 'disable' AND name = BINARY ?", "acme." + v), 1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE state = 'disable'"), 1);
         ok(portal("hookDelete", token, {"--name=" + v}));
         EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE account_id = 'a1'"), 2);
       },
       "webhook_already_exists"},
      {"operator",
       {"OPSB", "opsb "},
       "opsb",
       [&](const std::string& v) { return args({"user", "create", "--username=" + v, "--email=" + v + "@x"}); },
       nullptr,
       [&](const std::string& v) {
         db->Exec("INSERT INTO users (id, username, email, password, role) VALUES (?, ?, ?, 'h', 'admin')",
                  {"u" + std::to_string(++n), v, "other" + std::to_string(n) + "@x"});
       },
       [&](const std::string& v) {
         ok({"user", "setRole", "--username=" + v, "--role=reader"});
         EXPECT_EQ(ok({"user", "whoami", "--username=" + v})[0]["role"], "reader");
         EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = 'reader'"), 1);
         ok({"user", "delete", "--username=" + v});
         EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
       },
       "user_already_exists"},
      {"server",
       {"WEB2", "web2 "},
       "web2",
       [&](const std::string& v) { return args({"fleet", "create", "--name=" + v}); },
       nullptr,
       [&](const std::string& v) {
         db->Exec("INSERT INTO servers (id, name) VALUES (?, ?)", {"s" + std::to_string(++n), v});
       },
       [&](const std::string& v) {
         ok({"fleet", "tag", "--name=" + v, "--tags=db"});
         EXPECT_EQ(one("SELECT COUNT(*) FROM server_tags t JOIN servers s ON s.id = t.server_id WHERE s.name = BINARY ?",
                       v),
                   1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM server_tags"), 1);
         ok({"fleet", "delete", "--name=" + v});
         EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE account_id IS NULL"), 2);
       },
       "server_already_exists"},
      {"device",
       {"acme.WEB", "acme.web "},
       "web",
       [&](const std::string& v) { return portal("deviceAdd", token, {"--device=" + v}); },
       nullptr,
       [&](const std::string& v) {
         db->Exec("INSERT INTO servers (id, name, account_id) VALUES (?, ?, 'a1')", {"s" + std::to_string(++n), v});
       },
       [&](const std::string& v) {
         ok(portal("deviceDelete", token, {"--device=" + v}));
         EXPECT_EQ(one("SELECT COUNT(*) FROM servers WHERE name = BINARY ?", "acme." + v), 0);
         EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE account_id = 'a1'"), 2);
       },
       "device_already_exists"},
      {"account operator",
       {"BOB", "bob "},
       "bob",
       [&](const std::string& v) { return portal("operatorCreate", token, {"--operator=" + v}); },
       [&] { return freshCode() + "\n"; },
       [&](const std::string& v) {
         db->Exec("INSERT INTO account_operators (id, account_id, name, username) VALUES (?, 'a1', ?, ?)",
                  {"o" + std::to_string(++n), v, "acme-" + v});
       },
       [&](const std::string& v) {
         ok(portal("operatorState", token, {"--operator=" + v, "--state=disable"}));
         EXPECT_EQ(one("SELECT COUNT(*) FROM account_operators WHERE state = 'disable' AND username = BINARY ?",
                       "acme-" + v),
                   1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators WHERE state = 'disable'"), 1);
         ok(portal("operatorDelete", token, {"--operator=" + v}));
         EXPECT_EQ(count("SELECT COUNT(*) FROM account_operators"), 2);
       },
       "operator_already_exists"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    auto input = [&] { return k.input ? k.input() : std::string(); };
    for (const auto& o : k.others) {
      SCOPED_TRACE("[" + o + "]");
      if (k.row) k.row(o);
      else ok(k.make(o), input());
    }
    ok(k.make(k.name), input());
    Run again = run(k.make(k.name), input());
    EXPECT_EQ(again.env["errors"]["key"], k.duplicateKey) << again.env.dump();
    k.found(k.name);
  }
}
