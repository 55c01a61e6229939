// What an operator's role lets them run from the administrators' space.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rbac {

// The roles an operator row may hold, in this order. The broker also uses
// the pseudo-role "none" for a caller that is no enabled operator.
inline constexpr std::array<std::string_view, 3> Roles{"admin", "operator", "reader"};

// Whether `role` may run `args` (as the client sent them, without the
// broker's own flags) on behalf of the operator `self`. nullopt means
// allowed; otherwise the reason, shown to the client.
std::optional<std::string> Allowed(std::string_view role, const std::vector<std::string>& args, std::string_view self);

// The commands the role tables name beyond the administrator's, each as its
// first two words joined by one blank, with whom it is open to: "login" (no
// operator yet: the steps of signing in, which are also "self"), "self" (a
// reader or an operator, for their own account), "reader" or "operator".
// For checks against the command tree.
struct Named {
  std::string_view command;
  std::string_view reach;
};
std::vector<Named> Tables();

}  // namespace rbac
