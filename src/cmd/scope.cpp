#include "cmd/scope.hpp"

#include "cmd/frame.hpp"

namespace cmd {

Condition scopeCond(std::string_view alias) {
  const Settings& s = settings();
  std::string scope;
  for (char c : s.rbacScope)
    if (c != ' ') scope += c;
  Condition out;
  if (s.rbacRole == "admin" || scope.empty()) {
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
