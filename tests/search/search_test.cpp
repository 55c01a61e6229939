#include <gtest/gtest.h>

#include "schema_fixture.hpp"
#include "search/search.hpp"
#include "store/store.hpp"
#include "support.hpp"

using text::json;

namespace {

json searchQuery(std::vector<std::string> args) {
  args.insert(args.begin(), {"search", "query"});
  args.push_back("--output=json");
  return testing_support::Envelope(testing_support::RunTavrion(args));
}

std::string errorKey(const json& env) { return env.value("success", false) ? "" : env["errors"].value("key", "?"); }

class Search : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("search");
    testing_support::ApplySchema();
    store::Db db = store::Open();
    db.Exec("INSERT INTO servers (id, name, hostname, ip, os) VALUES ('1', 'web_1', 'h1', '192.0.2.1', 'Debian'), "
            "('2', 'webx1', 'h2', '192.0.2.2', 'Debian'), ('3', 'db1', 'box', '192.0.2.3', 'Ubuntu')");
    db.Exec("INSERT INTO server_tags (server_id, tag) VALUES ('3', 'prod'), ('2', 'edge_eu')");
    db.Exec("INSERT INTO servers (id, name) SELECT CONCAT('m', seq), CONCAT('many', LPAD(seq, 2, '0')) "
            "FROM seq_1_to_12");
    db.Exec("INSERT INTO alerts (id, server_id, kind, severity, detail, resolved_at) VALUES "
            "('a1', '3', 'disk', 'warning', 'disk at 95%', NULL), ('a2', '1', 'disk', 'warning', 'x', NULL), "
            "('a3', '3', 'memory', 'danger', 'old', UTC_TIMESTAMP())");
    db.Exec("INSERT INTO users (id, username, email, password) VALUES ('u1', 'diskops', 'ops@example.org', 'x')");
    db.Exec("INSERT INTO accounts (id, username, email, password) VALUES ('c1', 'acme', 'disk@acme.test', 'x')");
    db.Exec("INSERT INTO bastion_sessions (id, username, server_name, ip) VALUES "
            "('s1', 'diskops', 'db1', '198.51.100.7')");
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;
};
testing_support::TestDatabase* Search::db_ = nullptr;

}  // namespace

TEST(LikeEscape, WildcardsAndBackslash) {
  EXPECT_EQ(search::likeEscape("a_b%c\\d"), "a\\_b\\%c\\\\d");
}

TEST_F(Search, RefusedTexts) {
  for (const char* q : {"x", "", "   ", "a%", "a/b", "it's", "a\"b", "a\\b", "a*b", "ab\tc",
                        "012345678901234567890123456789012345678901234567890"}) {
    EXPECT_EQ(errorKey(searchQuery({std::string("--q=") + q})), "invalid_query") << q;
  }
  json env = searchQuery({"--q=a%"});
  EXPECT_EQ(env["errors"]["msg"], "search for 2 to 50 letters, digits or . _ : @ -");
  // Refused before the database is opened.
  auto r = testing_support::RunTavrion({"search", "query", "--q=%%", "--output=json"}, "", {"TAVRION_DB_PORT=1"});
  EXPECT_EQ(errorKey(testing_support::Envelope(r)), "invalid_query");
}

TEST_F(Search, KindsEscapingAndScope) {
  json all = searchQuery({"--q= disk "});
  ASSERT_EQ(errorKey(all), "") << all;
  const json& res = all["results"];
  std::vector<std::string> keys;
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "alert", "operator", "server", "session"}));
  EXPECT_EQ(res["alert"].size(), 2u);  // the resolved one is never found
  EXPECT_EQ(res["alert"][0]["opened_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(res["operator"][0], (json{{"email", "ops@example.org"}, {"role", "reader"}, {"username", "diskops"}}));
  EXPECT_EQ(res["account"][0], (json{{"email", "disk@acme.test"}, {"username", "acme"}}));
  EXPECT_EQ(res["session"][0]["server"], "db1");
  EXPECT_EQ(res["server"], json::array());

  // "_" is no wildcard: "b_1" is only web_1, not webx1.
  json under = searchQuery({"--q=b_1"});
  ASSERT_EQ(under["results"]["server"].size(), 1u);
  EXPECT_EQ(under["results"]["server"][0], (json{{"hostname", "h1"}, {"ip", "192.0.2.1"}, {"name", "web_1"},
                                                   {"os", "Debian"}}));
  EXPECT_EQ(searchQuery({"--q=ge_eu"})["results"]["server"][0]["name"], "webx1");  // by tag
  EXPECT_EQ(searchQuery({"--q=192.0.2.3"})["results"]["server"][0]["name"], "db1");

  json many = searchQuery({"--q=many"});
  ASSERT_EQ(many["results"]["server"].size(), 10u);
  EXPECT_EQ(many["results"]["server"][0]["name"], "many01");
  EXPECT_EQ(many["results"]["server"][9]["name"], "many10");

  json reader = searchQuery({"--q=disk", "--rbac-role=reader", "--rbac-scope=prod"});
  ASSERT_EQ(errorKey(reader), "") << reader;
  EXPECT_EQ(reader["results"].size(), 2u);
  ASSERT_EQ(reader["results"]["alert"].size(), 1u);
  EXPECT_EQ(reader["results"]["alert"][0]["server"], "db1");
  EXPECT_EQ(searchQuery({"--q=web", "--rbac-role=operator", "--rbac-scope=prod"})["results"]["server"], json::array());

  auto text = testing_support::RunTavrion({"search", "query", "--q=nothing-here"});
  EXPECT_EQ(text.out, "server: 0\nalert: 0\noperator: 0\naccount: 0\nsession: 0\n");
  auto readerText = testing_support::RunTavrion({"search", "query", "--q=disk", "--rbac-role=reader"});
  EXPECT_EQ(readerText.out, "server: 0\nalert: 2\n");
}

// Names are unique by their bytes, yet the search box finds them whatever
// the capitals, as it finds every other value.
TEST_F(Search, NamesWhateverTheirCapitals) {
  json up = searchQuery({"--q=WEBX"});
  ASSERT_EQ(up["results"]["server"].size(), 1u) << up;
  EXPECT_EQ(up["results"]["server"][0]["name"], "webx1");
  EXPECT_EQ(searchQuery({"--q=DB1"})["results"]["alert"].size(), 1u);
  EXPECT_EQ(searchQuery({"--q=DiskOps"})["results"]["operator"][0]["username"], "diskops");
  store::Db db = store::Open();
  db.Exec("INSERT IGNORE INTO accounts (id, username, email, password) VALUES ('c2', 'zeta9', 'z@example.net', 'x')");
  EXPECT_EQ(searchQuery({"--q=ZETA9"})["results"]["account"][0]["username"], "zeta9");
}
