#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cmd/frame.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

using cmd::json;
using testing_support::Envelope;
using testing_support::RunTavrion;

namespace {

class Audit : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("audit"); }
  void SetUp() override {
    MigratedDatabase::SetUp();
    cmd::settings() = cmd::Settings{};
  }
  void TearDown() override { cmd::settings() = cmd::Settings{}; }

  void row(const std::string& actor, const std::string& action, const std::string& ageDays = "0",
           const std::string& ip = "") {
    db->Exec("INSERT INTO audit_log (at, actor, ip, action, target, detail) VALUES "
             "(NOW() - INTERVAL ? DAY, ?, ?, ?, 't', 'd')",
             {std::stol(ageDays), actor, ip, action});
  }
};

}  // namespace

TEST_F(Audit, List) {
  // Empty journal: an empty list, or one empty line.
  auto r = RunTavrion({"audit", "list", "--output=json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\n  \"success\": true,\n  \"results\": {\n    \"audit\": []\n  }\n}\n");
  r = RunTavrion({"audit", "list"});
  EXPECT_EQ(r.out, "\n");

  row("admin:ops1", "firewall.ipAdd", "0", "192.0.2.9");
  row("admin:ops2", "firewallX.thing");
  row("cli", "firewall.portSet");
  row("adminXops", "user_create");
  row("admin_x", "userXcreate");
  row("admin:ops1", "user.create");

  auto actions = [](const proc::Result& res) {
    std::vector<std::string> out;
    json env = Envelope(res);
    for (const auto& item : env["results"]["audit"]) out.push_back(item["action"]);
    return out;
  };
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--action=firewall."})),
            (std::vector<std::string>{"firewall.portSet", "firewall.ipAdd"}));
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--actor-prefix=admin:"})),
            (std::vector<std::string>{"user.create", "firewallX.thing", "firewall.ipAdd"}));
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--action=user_"})),
            (std::vector<std::string>{"user_create"}));
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--actor-prefix=admin_"})),
            (std::vector<std::string>{"userXcreate"}));
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--action=%"})), std::vector<std::string>{});
  EXPECT_EQ(actions(RunTavrion({"audit", "list", "--output=json", "--limit=2"})),
            (std::vector<std::string>{"user.create", "userXcreate"}));

  // The item's keys and forms.
  r = RunTavrion({"audit", "list", "--output=json", "--action=firewall.ipAdd"});
  std::string out = r.out;
  auto at = Envelope(r)["results"]["audit"][0]["at"].get<std::string>();
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
  auto id = Envelope(r)["results"]["audit"][0]["id"];
  EXPECT_TRUE(id.is_number_integer());
  EXPECT_EQ(out, "{\n  \"success\": true,\n  \"results\": {\n    \"audit\": [\n      {\n        \"id\": " + id.dump() +
                     ",\n        \"action\": \"firewall.ipAdd\",\n        \"actor\": \"admin:ops1\",\n        \"at\": \"" +
                     at + "\",\n        \"detail\": \"d\",\n        \"ip\": \"192.0.2.9\",\n        \"target\": \"t\"\n"
                     "      }\n    ]\n  }\n}\n");
  // Text: at, actor, action, target, detail by tabs.
  r = RunTavrion({"audit", "list", "--action=firewall.ipAdd"});
  std::string date = at.substr(0, 10) + " " + at.substr(11, 8) + " +0000 UTC";
  EXPECT_EQ(r.out, date + "\tadmin:ops1\tfirewall.ipAdd\tt\td\n");

  for (const char* limit : {"--limit=0", "--limit=1001", "--limit=-1"}) {
    r = RunTavrion({"audit", "list", "--output=json", limit});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Envelope(r)["errors"], (json{{"code", "validation_error"}, {"key", "invalid_limit"},
                                          {"msg", "--limit must be between 1 and 1000"}}));
  }
  EXPECT_EQ(RunTavrion({"audit", "list", "--output=json", "--limit=1000"}).exitCode, 0);
}

TEST_F(Audit, ListPrefixesMatchBytesAndItemsEscape) {
  row("ADMIN:ops1", "FIREWALL.ipAdd");
  row("\xc3\xa4" "dmin:x", "user.create");
  row("admin:ops2", "firewall.portSet");
  auto actions = [](const std::vector<std::string>& args) {
    std::vector<std::string> out;
    json env = Envelope(RunTavrion(args));
    for (const auto& item : env["results"]["audit"]) out.push_back(item["action"]);
    return out;
  };
  EXPECT_EQ(actions({"audit", "list", "--output=json", "--action=firewall."}), (std::vector<std::string>{"firewall.portSet"}));
  EXPECT_EQ(actions({"audit", "list", "--output=json", "--actor-prefix=admin:"}),
            (std::vector<std::string>{"firewall.portSet"}));

  db->Exec("INSERT INTO audit_log (actor, ip, action, target, detail) VALUES ('cli', '', 'x.y', '<b>', 'a & b')");
  auto r = RunTavrion({"audit", "list", "--output=json", "--limit=1"});
  EXPECT_NE(r.out.find(R"("target": "\u003cb\u003e")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("detail": "a \u0026 b")"), std::string::npos) << r.out;
}

TEST_F(Audit, Prune) {
  auto r = RunTavrion({"audit", "prune", "--output=json", "--days=29"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Envelope(r)["errors"],
            (json{{"code", "validation_error"},
                  {"key", "invalid_days"},
                  {"msg", "--days must be at least 30: the journal is not meant to forget recent actions"}}));
  row("cli", "a.old", "31");
  row("cli", "a.older", "400");
  row("cli", "a.recent", "29");
  r = RunTavrion({"audit", "prune", "--output=json", "--days=30"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Envelope(r)["results"]["audit"], text::ParseJSONOrThrow(R"([{"deleted": 2}])"));
  auto left = db->QueryRow("SELECT COUNT(*), MIN(action) FROM audit_log");
  EXPECT_EQ(left->Int(0), 1);
  EXPECT_EQ(left->Str(1), "a.recent");
  r = RunTavrion({"audit", "prune"});
  EXPECT_EQ(r.out, "0 entries deleted\n");
  // No upper bound: a span beyond the calendar deletes nothing.
  r = RunTavrion({"audit", "prune", "--days=100000000", "--output=json"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Envelope(r)["results"]["audit"], text::ParseJSONOrThrow(R"([{"deleted": 0}])"));
  // A prune writes no audit row of its own.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM audit_log")->Int(0), 1);
}
