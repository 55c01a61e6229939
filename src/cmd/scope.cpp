#include "cmd/scope.hpp"

#include "cmd/frame.hpp"

namespace cmd {

Condition scopeCond(std::string_view alias) {
  const Settings& s = settings();
  return scopeCondFor(s.rbacRole, s.rbacScope, alias);
}

Condition scopeCondFor(std::string_view role, std::string_view rbacScope, std::string_view alias) {
  std::string scope;
  for (char c : rbacScope)
    if (c != ' ') scope += c;
  Condition out;
  if (role == "admin" || scope.empty()) {
    out.sql = "1 = 1";
    return out;
  }
  std::string marks;
  for (std::size_t start = 0;;) {
    std::size_t comma = scope.find(',', start);
    out.values.emplace_back(scope.substr(start, comma - start));
    marks += marks.empty() ? "?" : ",?";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out.sql = "EXISTS (SELECT 1 FROM server_tags sc WHERE sc.server_id = " + std::string(alias) +
            ".id AND sc.tag IN (" + marks + "))";
  return out;
}

}  // namespace cmd
