// The monitoring, search and login-history commands reach the program from
// the administrators' space for exactly the roles that may run them.
#include <gtest/gtest.h>

#include "broker/policy.hpp"
#include "rbac/rbac.hpp"

TEST(Reach, MonitoringSearchAndLoginHistory) {
  struct Case {
    std::vector<std::string> args;
    bool reader, operator_;
  } cases[] = {
      {{"alert", "list", "--open"}, true, true},
      {{"alert", "settings"}, true, true},
      {{"alert", "setSetting", "--name=disk_pct", "--value=80"}, false, false},
      {{"fleet", "certificates"}, true, true},
      {{"fleet", "prune"}, false, false},
      {{"fleet", "metrics", "--name=web1", "--hours=24"}, true, true},
      {{"fleet", "forecast"}, true, true},
      {{"fleet", "report"}, false, false},
      {{"fleet", "actionSchedule", "--names=web1", "--action=reboot", "--at=2026-12-01T03:00:00Z"}, false, true},
      {{"fleet", "scheduleList"}, false, true},
      {{"fleet", "scheduleCancel", "--id=x"}, false, true},
      {{"fleet", "scheduleRun"}, false, false},
      {{"search", "query", "--q=web"}, true, true},
      {{"loginHistory", "list", "--panel=admin", "--username=ops1"}, true, true},
      {{"loginHistory", "record", "--panel=admin", "--username=ops1", "--ip=192.0.2.1", "--sessionId=abcdefghijklmnop"},
       true, true},
      {{"loginHistory", "list", "--panel=admin", "--username=ops2"}, false, false},
      {{"loginHistory", "revoke", "--id=x"}, false, false},
      {{"loginHistory", "delete", "--id=x"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_NO_THROW(broker::Authorize("admin", c.args, "", "192.0.2.1", "admin:ops1", ""));
    EXPECT_FALSE(rbac::Allowed("admin", c.args, "ops1"));
    EXPECT_EQ(!rbac::Allowed("reader", c.args, "ops1"), c.reader);
    EXPECT_EQ(!rbac::Allowed("operator", c.args, "ops1"), c.operator_);
  }
}
