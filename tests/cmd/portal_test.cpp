#include "cmd/password.hpp"
#include "core/secret/secret.hpp"
#include "core/totp/totp.hpp"
#include "operators_fixture.hpp"

using json = text::json;

namespace {
constexpr const char* theSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
}

class PortalCommandsTest : public OperatorsTest {
 protected:
  void addAccount(const std::string& id, const std::string& name, const std::optional<std::string>& totp = {}) {
    db->Exec("INSERT INTO accounts (id, username, email, password, role, totp) VALUES (?, ?, ?, ?, 'manager', ?)",
             {id, name, name + "@x", cmd::hashPassword("right horse"), totp});
  }
  json failure(std::vector<std::string> args, const std::string& input = "") {
    Run r = run(args, input);
    EXPECT_EQ(r.exit, 1);
    return r.env.value("errors", json::object());
  }
};

TEST_F(PortalCommandsTest, LoginServersLogout) {
  addAccount("a1", "acme");
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1')");
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', 's1')");

  auto items = ok({"portal", "login", "--username=acme", "--actor=user:acme", "--client-ip=203.0.113.7"},
                  "  right horse  \n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["username"], "acme");
  EXPECT_EQ(items[0]["needs_totp"], false);
  std::string token = items[0]["token"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE actor = 'user:acme' AND ip = '203.0.113.7'"
                  " AND action = 'portal.login.success' AND target = 'acme'"),
            1);

  auto text = testing_support::RunTavrion({"portal", "servers", "--session=" + token});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, "acme.web\tpending\n");
  auto servers = ok({"portal", "servers", "--session=" + token});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], json({{"name", "acme.web"}, {"state", "pending"}, {"hostname", ""}, {"os", ""},
                              {"product", ""}, {"tags", json::array()}, {"last_seen_at", nullptr}}));

  EXPECT_EQ(testing_support::RunTavrion({"portal", "logout", "--session=" + token}).out, "logged out\n");
  auto err = failure({"portal", "servers", "--session=" + token});
  EXPECT_EQ(err, json({{"code", "unauthorized"}, {"key", "invalid_session"},
                       {"msg", "the session is unknown or expired"}}));
  EXPECT_EQ(ok({"portal", "logout"}), json::array());
}

TEST_F(PortalCommandsTest, SecondFactorThroughTheProgram) {
  addAccount("a1", "guard", std::string(theSecret));
  auto items = ok({"portal", "login", "--username=guard"}, "right horse\n");
  EXPECT_EQ(items[0]["needs_totp"], true);
  std::string token = items[0]["token"];
  EXPECT_EQ(failure({"portal", "totpVerify", "--session=" + token}, "12 345\n")["msg"], "the code must be 6 digits");
  EXPECT_EQ(failure({"portal", "servers", "--session=" + token})["key"], "invalid_session");
  std::string code = totp::code(theSecret, static_cast<uint64_t>(totp::StepAt(totp::Clock::now())));
  auto verified = ok({"portal", "totpVerify", "--session=" + token}, code + "\n");
  EXPECT_EQ(verified, json::array({json{{"username", "guard"}}}));
  EXPECT_EQ(ok({"portal", "servers", "--session=" + token}), json::array());
  EXPECT_EQ(testing_support::RunTavrion({"portal", "servers", "--session=" + token}).out, "\n");

  auto err = failure({"portal", "totpEnable", "--session=" + token}, std::string(theSecret) + "\n" + code + "\n");
  EXPECT_EQ(err["msg"], "two-factor authentication is already on: turn it off first");
  auto gen = ok({"portal", "totpGenerate", "--session=" + token});
  EXPECT_EQ(gen[0]["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(failure({"portal", "login", "--username=guard"}, "\n")["key"], "credentials_required");
  EXPECT_EQ(failure({"portal", "login", "--username=guard"}, "wrong\n")["msg"], "invalid username or password");
}

// The texts the customer space shows as they are, and the envelopes' items.
TEST_F(PortalCommandsTest, SelfServiceAndDeviceTexts) {
  addAccount("a1", "acme");
  db->Exec("INSERT INTO servers (id, name, capabilities, enrolled_at) VALUES ('s1', 'shared', 'restart_service', NOW())");
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', 's1')");
  std::string token = ok({"portal", "login", "--username=acme"}, "right horse\n")[0]["token"];
  std::string session = "--session=" + token;
  auto text = [&](std::vector<std::string> args, const std::string& input = "") {
    args.push_back(session);
    auto r = testing_support::RunTavrion(args, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(text({"portal", "profile"}), "acme\n");
  EXPECT_EQ(text({"portal", "restart", "--server=shared", "--unit=nginx.service"}), "queued\n");
  EXPECT_EQ(text({"portal", "actions"}), "1\n");
  EXPECT_EQ(text({"portal", "ownerKeys"}), "\n");
  EXPECT_EQ(text({"portal", "recordings"}), "\n");
  EXPECT_EQ(text({"portal", "usage"}), "\n");
  EXPECT_EQ(text({"portal", "retentionSet", "--days=30"}), "saved\n");

  std::string added = text({"portal", "deviceAdd", "--device=web"});
  ASSERT_EQ(added.rfind("device \"web\" declared — enrolment code: ", 0), 0u) << added;
  EXPECT_EQ(added.substr(added.size() - std::string(" (valid 24 h, shown once)\n").size()),
            " (valid 24 h, shown once)\n");
  EXPECT_EQ(text({"portal", "deviceDelete", "--device=web"}), "device deleted\n");

  std::string renewed = text({"portal", "passwordRegenerate"}, "right horse\n");
  ASSERT_EQ(renewed.rfind("new password: ", 0), 0u);
  EXPECT_EQ(renewed.substr(renewed.size() - 14), " (shown once)\n");

  auto queued = ok({"portal", "restart", session, "--server=shared", "--unit=php-fpm.service"});
  EXPECT_EQ(queued[0].size(), 3u);
  EXPECT_EQ(queued[0]["unit"], "php-fpm.service");
  auto usage = ok({"portal", "usage", session});
  EXPECT_EQ(usage[0]["retention_days"], 30);
  EXPECT_EQ(ok({"portal", "retentionSet", session, "--days=90"}), json::array({json{{"retention_days", 90}}}));
  auto err = failure({"portal", "retentionSet", session, "--days=91"});
  EXPECT_EQ(err, json({{"code", "validation_error"}, {"key", "invalid_retention"}, {"msg", "--days is between 1 and 90"}}));
  err = failure({"portal", "deviceAdd", session, "--device=Web"});
  EXPECT_EQ(err["msg"], "--device must be 2-30 lowercase letters, digits or inner hyphens");
  err = failure({"portal", "terminalToken", session, "--device=web", "--kind=observe"}, "123456\n");
  EXPECT_EQ(err, json({{"code", "validation_error"}, {"key", "invalid_kind"}, {"msg", "--kind is terminal or files"}}));
  err = failure({"portal", "terminalToken", session, "--device=web"}, "123456\n");
  EXPECT_EQ(err, json({{"code", "unauthorized"}, {"key", "totp_required"}, {"msg", "turn on the second factor first"}}));
  err = failure({"portal", "recordingDelete", session, "--id=x"});
  EXPECT_EQ(err, json({{"code", "validation_error"}, {"key", "invalid_session"}, {"msg", "invalid session id"}}));
}
