// The customer space's whole road: its socket, the allow-list and the actor
// the broker sets, then the built program against the test database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "auth/password.hpp"
#include "broker/serve.hpp"
#include "client.hpp"
#include "core/text/json.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

using json = text::json;

TEST(CustomerSpace, PortalCommandsThroughTheUserSocket) {
  testing_support::TestDatabase database("broker_portal");
  testing_support::ApplySchema();
  store::Db db = store::Open();
  db.Exec("INSERT INTO accounts (id, username, email, password, role) VALUES ('a1', 'acme', 'acme@example.com', ?,"
          " 'manager')",
          {auth::hashPassword("right horse")});

  testing_support::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  broker::Config cfg;
  cfg.Dir = tmp.file("run");
  // Every application's user is this test's own; the children get the
  // test database through the inherited environment.
  cfg.Lookup = [](const std::string&) { return std::optional<broker::Account>({::getuid(), ::getgid()}); };
  cfg.PeerUID = broker::PeerUIDFromSocket;
  cfg.Run = [](const std::vector<std::string>& args, const std::string& input, broker::Clock::time_point) {
    return testing_support::RunTavrion(args, input).out;
  };
  broker::Stop stop;
  std::thread serving([&] { broker::Serve(stop, cfg); });
  std::string sock = cfg.Dir + "/user.sock";
  for (int i = 0; i < 500 && !std::filesystem::exists(cfg.Dir + "/bastion.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto ask = [&](const std::string& path, const json& args, const std::string& input = "") {
    std::string req = json{{"args", args}, {"stdin", input}, {"actor", "user:acme"}, {"ip", "203.0.113.5"},
                           {"session", ""}}
                          .dump();
    return text::ParseJSON(broker_client::Exchange(path, req).data);
  };
  json login = ask(sock, {"portal", "login", "--username=acme"}, "right horse\n");
  ASSERT_TRUE(login.value("success", false)) << login.dump();
  std::string session = "--session=" + login["results"]["session"][0]["token"].get<std::string>();

  json set = ask(sock, {"portal", "alertSettingSet", session, "--name=disk_pct", "--value=85"});
  EXPECT_EQ(set["results"]["alert_setting"], json::array({json{{"name", "disk_pct"}, {"value", 85}}}));
  json hook = ask(sock, {"portal", "hookCreate", session, "--name=ops", "--url=https://hooks.example.com/in"});
  EXPECT_TRUE(hook.value("success", false)) << hook.dump();
  EXPECT_EQ(ask(sock, {"portal", "hookList", session})["results"]["hook"][0]["name"], "ops");
  EXPECT_EQ(ask(sock, {"portal", "operatorList", session})["results"]["operator"], json::array());
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE actor = 'user:acme' AND ip = '203.0.113.5'"
                        " AND action IN ('portal.alertSettingSet', 'portal.hookCreate')")
                ->Int(0),
            2);

  // The broker's own flags cannot be given, and no other application runs
  // the customer's commands.
  json forged = ask(sock, {"portal", "hookList", session, "--actor=user:beta"});
  EXPECT_EQ(forged["errors"]["key"], "invalid_request");
  json admin = ask(cfg.Dir + "/admin.sock", {"portal", "hookList", session});
  EXPECT_EQ(admin["errors"]["key"], "command_not_permitted");

  stop.Request();
  serving.join();
}
