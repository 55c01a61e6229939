#include <gtest/gtest.h>

#include "auth/scope.hpp"

namespace {
std::vector<std::string> texts(const store::Params& p) {
  std::vector<std::string> out;
  for (const auto& v : p) out.push_back(v.text());
  return out;
}
}  // namespace

TEST(ScopeCond, Table) {
  struct Case {
    std::string role, scope, alias, sql;
    std::vector<std::string> values;
  };
  const std::string all = "1 = 1";
  auto cond = [](const std::string& alias, const std::string& marks) {
    return "EXISTS (SELECT 1 FROM server_tags sc WHERE sc.server_id = " + alias + ".id AND sc.tag IN (" + marks + "))";
  };
  const std::vector<Case> cases = {
      {"operator", "web, db", "s", cond("s", "?,?"), {"web", "db"}},
      {"reader", "", "s", all, {}},
      {"reader", "  ", "s", all, {}},
      {"admin", "web", "s", all, {}},
      {"reader", " web ,db ", "servers", cond("servers", "?,?"), {"web", "db"}},
      {"reader", "web,,db", "s", cond("s", "?,?,?"), {"web", "", "db"}},
      {"none", "web", "s", cond("s", "?"), {"web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + "/" + c.scope);
    auto got = auth::scopeCond(auth::Caller{"cli", "", c.role, c.scope}, c.alias);
    EXPECT_EQ(got.sql, c.sql);
    EXPECT_EQ(texts(got.values), c.values);
  }
}

