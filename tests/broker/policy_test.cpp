#include <gtest/gtest.h>

#include "broker/policy.hpp"

using broker::Authorize;

namespace {

struct Case {
  const char* name;
  std::string app;
  std::vector<std::string> args;
  std::string key;  // empty: allowed
  std::string msg;
};

std::vector<std::string> many(std::size_t n, const std::string& arg) {
  std::vector<std::string> v = {"fleet", "list"};
  for (std::size_t i = 2; i < n; ++i) v.push_back("--f" + std::to_string(i) + "=" + arg);
  return v;
}

}  // namespace

TEST(Authorize, Table) {
  const std::string bad = "invalid_request", no = "command_not_permitted";
  std::string long4096 = std::string(4096 - 6, 'a');  // "--fNN=" makes 4096 with two digits
  const std::vector<Case> cases = {
      {"no arguments", "admin", {}, bad, "a command and at most 64 arguments are required"},
      {"65 arguments", "admin", many(65, "x"), bad, "a command and at most 64 arguments are required"},
      {"64 arguments of 4096 bytes", "admin", many(64, long4096), "", ""},
      {"4097 bytes", "admin", {"fleet", "list", "--x=" + std::string(4093, 'a')}, bad,
       "an argument is too long or holds a control character"},
      {"line feed", "admin", {"fleet", "list", "--tag=a\nb"}, bad, "an argument is too long or holds a control character"},
      {"carriage return first", "admin", {"fle\ret"}, bad, "an argument is too long or holds a control character"},
      {"NUL", "admin", {"fleet", std::string("li\0st", 5)}, bad, "an argument is too long or holds a control character"},
      {"-x first", "admin", {"-x"}, bad, "the first argument must be a command"},
      {"--help first", "admin", {"--help"}, bad, "the first argument must be a command"},
      {"empty first", "admin", {""}, bad, "the first argument must be a command"},
      {"third word", "admin", {"fleet", "list", "extra"}, bad, "arguments must be --flag=value"},
      {"second word not a word", "admin", {"fleet", "li-st"}, bad, "arguments must be --flag=value"},
      {"second word too long", "admin", {"fleet", "a" + std::string(41, 'b')}, bad, "arguments must be --flag=value"},
      {"second word of 41", "admin", {"fleet", "a" + std::string(40, 'b')}, "", ""},
      {"short flag", "admin", {"fleet", "list", "-t"}, bad, "arguments must be --flag=value"},
      {"separate value", "admin", {"user", "whoami", "--username", "ops2"}, bad, "arguments must be --flag=value"},
      {"bare --", "admin", {"fleet", "list", "--"}, bad, "arguments must be --flag or --flag=value"},
      {"-- then a word", "admin", {"user", "--", "whoami"}, bad, "arguments must be --flag or --flag=value"},
      {"flag starting with a digit", "admin", {"fleet", "list", "--1=a"}, bad, "arguments must be --flag or --flag=value"},
      {"triple dash", "admin", {"fleet", "list", "---tag=a"}, bad, "arguments must be --flag or --flag=value"},
      {"backup database create", "admin", {"backup", "database", "create"}, "", ""},
      {"backup database restore", "admin", {"backup", "database", "restore"}, no,
       "this backup command is not allowed from the panel"},
      {"backup database", "admin", {"backup", "database"}, no, "this backup command is not allowed from the panel"},
      {"backup with a flag third", "admin", {"backup", "database", "--x=1"}, no,
       "this backup command is not allowed from the panel"},
      {"fourth word after backup", "admin", {"backup", "database", "create", "now"}, bad, "arguments must be --flag=value"},
      {"repeated flag", "admin", {"fleet", "list", "--tag=a", "--tag=b"}, bad, "--tag is given twice"},
      {"repeated bare and valued", "admin", {"fleet", "list", "--tag", "--tag=b"}, bad, "--tag is given twice"},
      {"repeated username", "admin", {"user", "whoami", "--username=ops1", "--username=ops2"}, bad,
       "--username is given twice"},
      {"names differ by case", "admin", {"user", "whoami", "--username=a", "--USERNAME=b"}, "", ""},
      {"output", "admin", {"fleet", "list", "--output=text"}, bad, "--output is set by the broker"},
      {"bare actor", "admin", {"fleet", "list", "--actor"}, bad, "--actor is set by the broker"},
      {"rbac role", "admin", {"fleet", "list", "--rbac-role=admin"}, bad, "--rbac-role is set by the broker"},
      {"rbac scope", "admin", {"fleet", "list", "--rbac-scope="}, bad, "--rbac-scope is set by the broker"},
      {"client ip", "admin", {"fleet", "list", "--client-ip=1.2.3.4"}, bad, "--client-ip is set by the broker"},
      {"outputs", "admin", {"fleet", "list", "--outputs=x"}, "", ""},
      {"value not UTF-8", "admin", {"fleet", "list", "--tag=\xff\xfe"}, "", ""},
      {"name not UTF-8", "admin", {"fleet", "list", "--t\xffg=a"}, bad, "arguments must be --flag or --flag=value"},
      {"debug file", "admin", {"debug", "report", "--file=/etc/shadow"}, no, "this option is not allowed from the panel"},
      {"debug bare file", "admin", {"debug", "report", "--file"}, no, "this option is not allowed from the panel"},
      {"debug files", "admin", {"debug", "report", "--files=x"}, "", ""},
      {"lone fleet", "admin", {"fleet"}, "", ""},
      {"db migrate", "admin", {"db", "migrate"}, no, "the admin panel may not run \"db\""},
      {"help", "admin", {"help"}, no, "the admin panel may not run \"help\""},
      {"quoted first", "admin", {"a\"b\\c\t"}, no, "the admin panel may not run \"a\\\"b\\\\c\\t\""},
      {"case of a group", "admin", {"Fleet", "list"}, no, "the admin panel may not run \"Fleet\""},
      {"portal login", "user", {"portal", "login"}, "", ""},
      {"portal serve", "user", {"portal", "serve"}, no, "the customer space may only run its own portal commands"},
      {"portal alone", "user", {"portal"}, no, "the customer space may only run its own portal commands"},
      {"user fleet", "user", {"fleet", "list"}, no, "the customer space may only run its own portal commands"},
      {"api exec", "api", {"api", "exec"}, "", ""},
      {"api exec flag", "api", {"api", "exec", "--x=1"}, no, "the API may only run api exec"},
      {"api other", "api", {"api", "list"}, no, "the API may only run api exec"},
      {"bastion resolve", "bastion", {"bastion", "resolve", "--login=ops1-web1"}, "", ""},
      {"bastion serve", "bastion", {"bastion", "serve"}, no, "the bastion may only run its own questions"},
      {"bastion alone", "bastion", {"bastion"}, no, "the bastion may only run its own questions"},
      {"unknown app", "root", {"version"}, no, "unknown app"},
      {"malformed before app rules", "nope", {"-x"}, bad, "the first argument must be a command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto ok = Authorize(c.app, c.args, "", "", "", "");
      EXPECT_EQ(c.key, "") << "allowed";
      EXPECT_EQ(ok.args, c.args);
    } catch (const broker::Refusal& r) {
      EXPECT_EQ(r.Key, c.key);
      EXPECT_EQ(r.Msg, c.msg);
      EXPECT_STREQ(r.what(), c.msg.c_str());
    }
  }
}

TEST(Authorize, ActorAndAddress) {
  struct A {
    std::string app, actor, want;
    bool anonymous;
  };
  const std::vector<A> actors = {
      {"admin", "admin:ops1", "admin:ops1", false},
      {"admin", "admin:jo smith", "admin:jo_smith", false},
      {"admin", "ops1", "admin:unknown", true},
      {"admin", "admin:", "admin:unknown", true},
      {"admin", "admin:unknown", "admin:unknown", false},
      {"admin", "user:ops1", "admin:unknown", true},
      {"admin", "admin:é\xff.a@b-c_d", "admin:__.a@b-c_d", false},
      {"admin", "admin:" + std::string(80, 'a'), "admin:" + std::string(60, 'a'), false},
      {"admin", "admin:" + std::string(59, 'a') + "é", "admin:" + std::string(59, 'a') + "_", false},
      {"user", "user:", "user:anonymous", true},
      {"user", "user:" + std::string(80, 'b'), "user:" + std::string(60, 'b'), false},
      {"user", "admin:x", "user:anonymous", true},
      {"api", "admin:root", "api:unverified", false},
      {"bastion", "anything", "bastion", false},
  };
  auto argsFor = [](const std::string& app) -> std::vector<std::string> {
    if (app == "admin") return {"fleet", "list"};
    if (app == "user") return {"portal", "login"};
    if (app == "api") return {"api", "exec"};
    return {"bastion", "resolve"};
  };
  for (const auto& a : actors) {
    SCOPED_TRACE(a.actor);
    auto ok = Authorize(a.app, argsFor(a.app), "", "", a.actor, "");
    EXPECT_EQ(ok.actor, a.want);
    EXPECT_EQ(ok.anonymous, a.anonymous);
  }
  const std::vector<std::pair<std::string, std::string>> ips = {
      {"::1", "::1"},         {"192.0.2.7", "192.0.2.7"}, {"192.0.2.7:80", ""},   {"example.org", ""},
      {"", ""},               {"fe80::1%eth0", ""},       {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {" 192.0.2.7", ""},     {"192.0.02.7", ""},
  };
  for (const auto& [in, want] : ips) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Authorize("admin", {"fleet", "list"}, "", in, "admin:x", "").ip, want);
  }
}

TEST(Refused, Bytes) {
  EXPECT_EQ(broker::Refused(broker::Refusal("busy", "too many requests in flight")),
            "{\n"
            "  \"errors\": {\n"
            "    \"code\": \"permission_denied\",\n"
            "    \"key\": \"busy\",\n"
            "    \"msg\": \"too many requests in flight\"\n"
            "  },\n"
            "  \"success\": false\n"
            "}\n");
  EXPECT_EQ(broker::Refused(broker::Refusal("command_not_permitted", "the admin panel may not run \"<a&b>\"")),
            "{\n"
            "  \"errors\": {\n"
            "    \"code\": \"permission_denied\",\n"
            "    \"key\": \"command_not_permitted\",\n"
            "    \"msg\": \"the admin panel may not run \\\"\\u003ca\\u0026b\\u003e\\\"\"\n"
            "  },\n"
            "  \"success\": false\n"
            "}\n");
  std::string plain = broker::Refused(std::runtime_error("boom"));
  EXPECT_NE(plain.find("\"key\": \"broker_error\""), std::string::npos);
  EXPECT_NE(plain.find("\"msg\": \"boom\""), std::string::npos);
  try {
    try {
      throw broker::Refusal("role_forbidden", "inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    std::string wrapped = broker::Refused(e);
    EXPECT_NE(wrapped.find("\"key\": \"role_forbidden\""), std::string::npos);
    EXPECT_NE(wrapped.find("\"msg\": \"outer\""), std::string::npos);
  }
}

// The customer space's alerts, destinations and operators run for the
// customer space alone, never for the other applications.
TEST(Authorize, CustomerCommandsOnlyForTheCustomerSpace) {
  for (const char* command :
       {"alerts", "alertSettings", "alertSettingSet", "hookList", "hookCreate", "hookDelete", "hookState",
        "operatorList", "operatorCreate", "operatorDelete", "operatorState", "operatorAssign", "operatorKeyAdd",
        "operatorKeyDelete", "operatorTotpReset"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"portal", command, "--session=t"};
    EXPECT_EQ(Authorize("user", args, "", "", "user:acme", "").args, args);
    for (const char* app : {"admin", "api", "bastion"}) {
      try {
        Authorize(app, args, "", "", "", "");
        ADD_FAILURE() << app << " may run it";
      } catch (const broker::Refusal& r) {
        EXPECT_EQ(r.Key, "command_not_permitted") << app;
      }
    }
  }
}
