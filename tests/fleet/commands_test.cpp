#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "cmd/api.hpp"
#include "fixture.hpp"

using namespace fleet_test;

namespace {

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing_support::TestDatabase("fleetcmd");
    Migrate();
  }
  static void TearDownTestSuite() { delete db_; }
  static testing_support::TestDatabase* db_;
};
testing_support::TestDatabase* Commands::db_ = nullptr;

}  // namespace

TEST_F(Commands, ServersTagsMaintenanceAndScope) {
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "create", "--name=-bad"}).env), "invalid_server_name");
  Answer c = Tavrion({"fleet", "create", "--name=web1"});
  ASSERT_EQ(ErrorKey(c.env), "");
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "create", "--name=web1"}).env), "server_already_exists");
  std::string token = EnrolServer("db1");

  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "tag", "--name=web1", "--tags=a,,b"}).env), "invalid_tag");
  std::string many;
  for (int i = 0; i < 21; ++i) many += (i ? ",t" : "t") + std::to_string(i + 10);
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "tag", "--name=web1", "--tags=" + many}).env), "too_many_tags");
  Answer t = Tavrion({"fleet", "tag", "--name=web1", "--tags=prod, eu,prod"});
  ASSERT_EQ(ErrorKey(t.env), "") << t.env;
  EXPECT_EQ(t.env["results"]["server"][0]["tags"], (json{"prod", "eu", "prod"}));

  Answer l = Tavrion({"fleet", "list"});
  auto items = l.env["results"]["server"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "db1");
  EXPECT_EQ(items[0]["state"], "online");
  EXPECT_FALSE(items[0].contains("load1"));
  EXPECT_EQ(items[1]["state"], "pending");
  EXPECT_EQ(items[1]["tags"], (json{"eu", "prod"}));
  EXPECT_EQ(Tavrion({"fleet", "list", "--tag=eu"}).env["results"]["server"].size(), 1u);

  // An operator scoped to another tag sees nothing and finds nothing.
  Answer scoped = Tavrion({"fleet", "list", "--rbac-role=operator", "--rbac-scope=other"});
  EXPECT_EQ(scoped.env["results"]["server"], json::array());
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "maintenance", "--name=web1", "--enabled", "--rbac-role=operator",
                              "--rbac-scope=other"}).env),
            "server_not_found");
  Answer m = Tavrion({"fleet", "maintenance", "--name=web1", "--enabled", "--rbac-role=operator", "--rbac-scope=eu"});
  EXPECT_EQ(m.env["results"]["server"][0]["maintenance"], true);
  EXPECT_EQ(Tavrion({"fleet", "maintenance", "--name=web1"}).env["results"]["server"][0]["maintenance"], false);

  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "delete", "--name=nope"}).env), "server_not_found");
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "delete", "--name=db1"}).env), "");
  // Its token stops working at once.
  Answer rep = ApiExec(json{{"command", "agent"}, {"action", "report"}, {"token", token}, {"data", json::object()}});
  EXPECT_EQ(ErrorKey(rep.env), "invalid_token");
  auto db = store::Open();
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action IN ('fleet.create', 'fleet.tag', "
                        "'fleet.maintenance', 'fleet.delete')")->Int(0), 6);
}

TEST_F(Commands, ActionRequests) {
  std::string token = EnrolServer("app1");
  EnrolServer("app2");
  ApiExec(json{{"command", "agent"}, {"action", "report"}, {"token", token},
               {"data", {{"capabilities", {"reboot", "restart_service"}}}}});
  struct Case {
    std::vector<std::string> args;
    const char* key;
  } cases[] = {
      {{"--names=app1", "--action=reboot", "--param=x"}, "invalid_action"},
      {{"--names=app1", "--action=restart_service", "--param=nginx"}, "invalid_action"},
      {{"--names=app1", "--tag=x", "--action=reboot"}, "invalid_targets"},
      {{"--action=reboot"}, "invalid_targets"},
      {{"--names=  ", "--action=reboot"}, "invalid_targets"},
      {{"--names=nobody", "--action=reboot"}, "server_not_found"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{"fleet", "actionRequest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ErrorKey(Tavrion(args).env), c.key) << c.args[0];
  }
  std::string names = "app1,app2,app1";
  for (int i = 0; i < 47; ++i) names += ",x" + std::to_string(i);
  Answer ok = Tavrion({"fleet", "actionRequest", "--names=" + names, "--action=reboot"});
  ASSERT_EQ(ErrorKey(ok.env), "") << ok.env;
  auto items = ok.env["results"]["action"];
  ASSERT_EQ(items.size(), 2u);
  int queued = 0;
  for (auto& it : items) {
    if (it["server"] == "app1") {
      EXPECT_EQ(it["queued"], true);
      ++queued;
    } else {
      EXPECT_EQ(it["reason"], "not_accepted");
    }
  }
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(ErrorKey(Tavrion({"fleet", "actionRequest", "--names=" + names + ",y", "--action=reboot"}).env),
            "invalid_targets");
  Answer list = Tavrion({"fleet", "actionList", "--name=app1"});
  ASSERT_EQ(list.env["results"]["action"].size(), 1u);
  EXPECT_EQ(list.env["results"]["action"][0]["state"], "pending");
  EXPECT_EQ(list.env["results"]["action"][0]["requested_by"], "cli");
  EXPECT_TRUE(list.env["results"]["action"][0]["finished_at"].is_null());
  auto db = store::Open();
  EXPECT_EQ(db.QueryRow("SELECT detail FROM audit_log WHERE action = 'fleet.action'")->Str(0), " -> app1");
}

TEST_F(Commands, TokensAndTheirScopes) {
  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "create", "--scope=server.info"}).env), "name_required");
  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "create", "--name=a", "--scope=fleet.list"}).env), "invalid_scope");
  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "create", "--name=a", "--scope=server.info", "--expires-in-days=-1"}).env),
            "invalid_expires_in_days");
  // An expiry past what a DATETIME holds (and past what the clock's type can
  // add without overflowing) is refused, and nothing is written.
  for (const char* days : {"--expires-in-days=2147483647", "--expires-in-days=3000000"})
    EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "create", "--name=far", "--scope=server.info", days}).env),
              "invalid_expires_in_days")
        << days;
  EXPECT_EQ(store::Open().QueryRow("SELECT COUNT(*) FROM api_tokens WHERE name = 'far'")->Int(0), 0);
  Answer all = Tavrion({"apiToken", "create", "--name=all", "--scope= server.* ,,server.info"});
  ASSERT_EQ(ErrorKey(all.env), "") << all.env;
  std::string tokAll = all.env["results"]["api_token"][0]["token"];
  EXPECT_EQ(tokAll.size(), 64u);
  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "create", "--name=all", "--scope=server.info"}).env),
            "api_token_already_exists");
  Answer old = Tavrion({"apiToken", "create", "--name=old", "--scope=server.info", "--expires-in-days=30"});
  std::string tokOld = old.env["results"]["api_token"][0]["token"];
  auto db = store::Open();
  db.Exec("UPDATE api_tokens SET expired_at = NOW() - INTERVAL 1 SECOND WHERE name = 'old'");
  db.Exec("INSERT INTO api_tokens (id, name, token_hash, scope) VALUES ('z', 'stale', SHA2('stale-token', 256), 'fleet.list')");

  auto req = [](const std::string& tok, std::vector<std::string> args = {}) {
    return json{{"token", tok}, {"command", "server"}, {"action", "info"}, {"args", args}, {"remote_ip", "203.0.113.5"}};
  };
  EXPECT_EQ(ErrorKey(ApiExec(req("")).env), "missing_token");
  EXPECT_EQ(ErrorKey(ApiExec(req("unknown")).env), "invalid_token");
  EXPECT_EQ(ErrorKey(ApiExec(req(tokOld)).env), "token_expired");
  EXPECT_EQ(ErrorKey(ApiExec(req("stale-token")).env), "command_not_permitted");
  EXPECT_EQ(ErrorKey(ApiExec(req(tokAll, {"--"})).env), "invalid_args");

  // In process, with the child replaced: the arguments it is given and the relay.
  std::vector<std::string> seen;
  cmd::apiRunner = [&](const std::vector<std::string>& args) {
    seen = args;
    return std::string("{\"success\": false, \"errors\": {\"code\": \"x\", \"key\": \"y\", \"msg\": \"z\"}}\n");
  };
  testing_support::TempDir dir;
  dir.write("req", req(tokAll, {"--verbose=1", "--actor=evil"}).dump());
  int fd = ::open(dir.file("req").c_str(), O_RDONLY);
  ::testing::internal::CaptureStdout();
  cmd::apiExec(fd);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::close(fd);
  EXPECT_EQ(out, "{\"success\": false, \"errors\": {\"code\": \"x\", \"key\": \"y\", \"msg\": \"z\"}}\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"server", "info", "--verbose=1", "--actor=evil", "--actor=api:all",
                                            "--client-ip=203.0.113.5", "--output=json"}));
  EXPECT_FALSE(db.QueryRow("SELECT last_used_at IS NULL FROM api_tokens WHERE name = 'all'")->Bool(0));

  Answer list = Tavrion({"apiToken", "list"});
  auto items = list.env["results"]["api_tokens"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["scope"], (json{"server.*", "server.info"}));
  EXPECT_FALSE(items[0].contains("token_hash"));
  EXPECT_TRUE(items[1]["last_used_at"].is_null());
  EXPECT_TRUE(items[1]["expired_at"].is_string());

  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "delete", "--name=nope"}).env), "api_token_not_found");
  EXPECT_EQ(ErrorKey(Tavrion({"apiToken", "delete", "--name=all"}).env), "");
  EXPECT_EQ(ErrorKey(ApiExec(req(tokAll)).env), "invalid_token");
}
