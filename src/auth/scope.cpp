#include "auth/scope.hpp"

namespace auth {

Condition scopeCond(const Caller& caller, std::string_view alias) {
  std::string scope;
  for (char c : caller.scope)
    if (c != ' ') scope += c;
  Condition out;
  if (caller.role == "admin" || scope.empty()) {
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

}  // namespace auth
