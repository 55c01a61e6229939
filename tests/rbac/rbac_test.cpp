#include <gtest/gtest.h>

#include "rbac/rbac.hpp"

TEST(Allowed, Table) {
  struct Case {
    std::string role;
    std::vector<std::string> args;
    std::string self;
    std::string want;  // empty: allowed
  };
  const std::string other = "this concerns another account";
  const std::string need = "a command and an action are required";
  const std::vector<Case> cases = {
      {"admin", {}, "x", ""},
      {"admin", {"db", "migrate"}, "x", ""},
      {"reader", {"user", "whoami", "--username=ops2"}, "ops1", other},
      {"reader", {"user", "whoami"}, "ops1", other},
      {"reader", {"user", "whoami", "--username=ops1"}, "ops1", ""},
      {"reader", {"user", "whoami", "--USERNAME=ops1"}, "ops1", other},
      {"reader", {"user", "whoami", "--user=ops1"}, "ops1", other},
      {"reader", {"user", "whoami", "--username=ops1x"}, "ops1", other},
      {"reader", {"user", "whoami", "--username=OPS1"}, "ops1", other},
      {"reader", {"user", "whoami", "--username= ops1"}, "ops1", other},
      {"operator", {"user", "whoami", "--username=ops2", "--username=ops1"}, "ops1", other},
      {"operator", {"notification", "delete", "--id=1", "--username=ops1"}, "ops1", ""},
      {"reader", {"fleet", "actionRequest"}, "ops1", "your role (reader) does not allow this"},
      {"operator", {"fleet", "actionRequest"}, "ops1", ""},
      {"reader", {"fleet", "list"}, "ops1", ""},
      {"reader", {"search", "query"}, "ops1", ""},
      {"operator", {"fleet", "scheduleCancel"}, "ops1", ""},
      {"operator", {"fleet", "delete"}, "ops1", "your role (operator) does not allow this"},
      {"operator", {"user", "create", "--username=ops1"}, "ops1", "your role (operator) does not allow this"},
      {"none", {"user", "verify", "--username=anyone"}, "", ""},
      {"none", {"user", "totpVerify"}, "", ""},
      {"none", {"user", "whoami", "--username=x"}, "x", "your role (none) does not allow this"},
      {"none", {"fleet", "list"}, "", "your role (none) does not allow this"},
      {"operator", {"fleet"}, "ops1", need},
      {"none", {}, "", need},
      {"Admin", {"fleet", "list"}, "x", "your role (Admin) does not allow this"},
      {"", {"fleet", "list"}, "x", "your role () does not allow this"},
      {"superuser", {"user", "verify"}, "x", "your role (superuser) does not allow this"},
  };
  for (const auto& c : cases) {
    std::string trace = c.role;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    auto got = rbac::Allowed(c.role, c.args, c.self);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}
