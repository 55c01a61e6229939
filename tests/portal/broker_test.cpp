// The customer space as it reaches the portal: through the broker's `user`
// socket, as the application's Unix user, the broker running the real
// program for every request. The broker runs in a mount namespace of its
// own with a private /etc/passwd that holds the application's user.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_users.hpp"
#include "child_process.hpp"
#include "client.hpp"
#include "core/totp/totp.hpp"
#include "portal_fixture.hpp"

using json = text::json;

namespace {

constexpr uid_t userUid = 64003, adminUid = 64001;
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

class PortalThroughBroker : public PortalTest {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the mount namespace and the sockets";
    PortalTest::SetUp();
    ::chmod(tmp.path().c_str(), 0755);
    tmp.write("passwd", testing_support::PasswdWithApplicationUsers(
                            {"tavrion-user:x:64003:64003::/nonexistent:/usr/sbin/nologin",
                             "tavrion-admin:x:64001:64001::/nonexistent:/usr/sbin/nologin"}));
    // The broker gives its children nothing of its environment: this
    // wrapper hands them the test's database, as the configuration file
    // under the install root does on a panel host.
    std::string wrapper = "#!/bin/sh\nexec /usr/bin/env";
    for (const char* k : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
      if (const char* v = std::getenv(k)) wrapper += " " + shellQuote(std::string(k) + "=" + v);
    wrapper += " " + shellQuote(testing_support::TavrionBin()) + " \"$@\"\n";
    tmp.write("tavrion-child", wrapper);
    ::chmod(tmp.file("tavrion-child").c_str(), 0755);

    std::string bin = testing_support::TavrionBin(), passwd = tmp.file("passwd");
    std::vector<std::string> args = {bin, "broker", "serve", "--socket-dir=" + tmp.file("run"),
                                     "--executable=" + tmp.file("tavrion-child")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    serving = testing_support::ChildProcess::Fork([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(97);
      ::execv(bin.c_str(), argv.data());
      ::_exit(98);
    });
    for (int i = 0; i < 1000 && !std::filesystem::exists(sock("user")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(sock("user")));
  }
  void TearDown() override {
    if (serving.running()) {
      serving.signal(SIGTERM);
      EXPECT_EQ(testing_support::ExitCode(serving.wait()), 0);
    }
  }
  std::string sock(const std::string& app) { return tmp.file("run/" + app + ".sock"); }

  // One request as the customer space sends it; the envelope it gets.
  json ask(const std::vector<std::string>& args, const std::string& input = "", uid_t uid = userUid,
           const std::string& app = "user") {
    json req{{"args", args}, {"stdin", input}, {"actor", "user:acme"}, {"ip", "203.0.113.7"}};
    auto got = broker_client::ExchangeAs(uid, sock(app), req.dump());
    if (!got) return json();
    try {
      return text::ParseJSONOrThrow(*got);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no envelope: " << *got;
      return json();
    }
  }
  static json items(const json& env) { return env.value("results", json::object()).begin().value(); }
  static std::string key(const json& env) { return env.value("errors", json::object()).value("key", ""); }

  testing_support::TempDir tmp;
  // The broker: killed with its group and reaped whatever way the test ends.
  testing_support::ChildProcess serving;
};

TEST_F(PortalThroughBroker, CustomerSpaceSession) {
  addAccount("a1", "acme");
  addServer("s1", "shared", "a1", false);
  auto login = ask({"portal", "login", "--username=acme"}, "right horse\n");
  ASSERT_TRUE(login.value("success", false)) << login.dump();
  std::string token = items(login)[0]["token"];
  EXPECT_EQ(items(login)[0]["needs_totp"], false);
  std::string session = "--session=" + token;
  // The broker names the customer in the journal, with its address.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE actor = 'user:acme' AND ip = '203.0.113.7'"
                  " AND action = 'portal.login.success'"),
            1);

  EXPECT_EQ(items(ask({"portal", "servers", session}))[0]["name"], "shared");
  EXPECT_EQ(items(ask({"portal", "profile", session}))[0]["servers"], 1);
  auto added = ask({"portal", "deviceAdd", session, "--device=web"});
  ASSERT_TRUE(added.value("success", false)) << added.dump();
  EXPECT_EQ(items(added)[0]["name"], "acme.web");
  EXPECT_EQ(items(added)[0]["enrol_code"].get<std::string>().size(), 32u);
  auto servers = items(ask({"portal", "servers", session}));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["state"], "pending");
  auto queued = ask({"portal", "restart", session, "--server=shared", "--unit=nginx.service"});
  EXPECT_EQ(items(queued)[0]["server"], "shared");
  EXPECT_EQ(items(ask({"portal", "actions", session}))[0]["state"], "pending");
  EXPECT_EQ(items(ask({"portal", "usage", session}))[0]["retention_days"], 7);
  EXPECT_EQ(key(ask({"portal", "restart", session, "--server=shared", "--unit=nginx"})), "invalid_action");

  // What the broker refuses before any program runs.
  struct {
    std::vector<std::string> args;
    std::string key;
  } refused[] = {
      {{"version"}, "command_not_permitted"},
      {{"portal", "unknownThing", session}, "command_not_permitted"},
      {{"account", "list"}, "command_not_permitted"},
      {{"portal", "servers", session, "--actor=user:other"}, "invalid_request"},
      {{"portal", "servers", session, "--output=text"}, "invalid_request"},
      {{"portal", "servers", session, session}, "invalid_request"},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.args.back());
    json env = ask(r.args);
    EXPECT_EQ(env["errors"]["code"], "permission_denied");
    EXPECT_EQ(key(env), r.key);
  }
  // Only the customer space reaches the portal: not the administrators'
  // space, and no other user on the user socket.
  EXPECT_EQ(key(ask({"portal", "servers", session}, "", adminUid, "admin")), "command_not_permitted");
  EXPECT_TRUE(ask({"portal", "servers", session}, "", adminUid).is_null());

  auto out = ask({"portal", "logout", session});
  EXPECT_TRUE(out.value("success", false));
  EXPECT_EQ(key(ask({"portal", "servers", session})), "invalid_session");
}

TEST_F(PortalThroughBroker, SecondFactorCompletesTheLogin) {
  addAccount("a1", "acme", "manager", std::string(theSecret));
  auto login = ask({"portal", "login", "--username=acme"}, "right horse\n");
  EXPECT_EQ(items(login)[0]["needs_totp"], true);
  std::string session = "--session=" + items(login)[0]["token"].get<std::string>();
  EXPECT_EQ(key(ask({"portal", "servers", session})), "invalid_session");
  std::string code = totp::code(theSecret, static_cast<uint64_t>(totp::StepAt(totp::Clock::now())));
  EXPECT_EQ(items(ask({"portal", "totpVerify", session}, code + "\n"))[0]["username"], "acme");
  EXPECT_TRUE(ask({"portal", "servers", session}).value("success", false));
  EXPECT_EQ(key(ask({"portal", "login", "--username=acme"}, "wrong\n")), "invalid_credentials");
}
