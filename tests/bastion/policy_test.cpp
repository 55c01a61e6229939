#include "bastion/policy.hpp"

#include <gtest/gtest.h>

namespace {

using bastion::Operator;
using bastion::Target;

Operator admin() { return {"root1", "admin", {}, true, true}; }
Operator op(std::vector<std::string> scope = {}) { return {"ops1", "operator", std::move(scope), true, true}; }
Target up(std::vector<std::string> tags = {}) { return {"web1", true, true, {"shell", "reboot"}, std::move(tags)}; }

// Each case breaks one more rule than the one allowed before it, so the
// table also shows the order: the first broken rule is the answer.
TEST(AuthorizeTest, ReasonsInOrder) {
  struct Case {
    const char* what;
    Operator o;
    Target t;
    const char* want;
  };
  Operator disabledAdmin = admin();
  disabledAdmin.Enabled = false;
  disabledAdmin.TOTPEnabled = false;
  Target offline = up();
  offline.Online = false;
  Target never = up();
  never.Enrolled = false;
  never.Online = false;
  never.Caps.clear();
  Target noShell = up();
  noShell.Caps = {"restart_service", "reboot"};
  Operator reader = op();
  reader.Role = "reader";
  Operator noFactor = op({"web"});
  noFactor.TOTPEnabled = false;
  Operator accountOp{"shop1-clerk", "operator", {}, true, true};

  const Case cases[] = {
      {"disabled admin without factor, offline server", disabledAdmin, offline, "operator_disabled"},
      {"reader with factor", reader, up(), "role_cannot_connect"},
      {"empty role", Operator{"x", "", {}, true, true}, up(), "role_cannot_connect"},
      {"no factor, out of scope too", noFactor, up({"db"}), "totp_required"},
      {"scope web, server db", op({"web"}), up({"db"}), "out_of_scope"},
      {"scope web, server db and web", op({"web"}), up({"db", "web"}), ""},
      {"letter case counts", op({"Web"}), up({"web"}), "out_of_scope"},
      {"scope against an untagged server", op({"web"}), up(), "out_of_scope"},
      {"admin's scope is not looked at", Operator{"root1", "admin", {"web"}, true, true}, up({"db"}), ""},
      {"empty scope reaches everything", op(), up({"db"}), ""},
      {"never enrolled", op(), never, "server_not_enrolled"},
      {"offline", op(), offline, "server_offline"},
      {"no shell capability", admin(), noShell, "shell_not_allowed"},
      {"no capabilities at all", admin(), Target{"web1", true, true, {}, {}}, "shell_not_allowed"},
      {"account operator, any tags", accountOp, up({"whatever"}), ""},
      {"allowed", admin(), up(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bastion::Authorize(c.o, c.t), c.want) << c.what;
}

}  // namespace
