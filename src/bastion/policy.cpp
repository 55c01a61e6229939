#include "bastion/policy.hpp"

#include <algorithm>

namespace bastion {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool sharesTag(const std::vector<std::string>& scope, const std::vector<std::string>& tags) {
  return std::any_of(scope.begin(), scope.end(), [&](const std::string& t) { return contains(tags, t); });
}

}  // namespace

std::string Authorize(const Operator& op, const Target& target) {
  if (!op.Enabled) return "operator_disabled";
  if (op.Role != "admin" && op.Role != "operator") return "role_cannot_connect";
  if (!op.TOTPEnabled) return "totp_required";
  if (op.Role != "admin" && !op.Scope.empty() && !sharesTag(op.Scope, target.Tags)) return "out_of_scope";
  if (!target.Enrolled) return "server_not_enrolled";
  if (!target.Online) return "server_offline";
  if (!contains(target.Caps, "shell")) return "shell_not_allowed";
  return "";
}

}  // namespace bastion
