// Who a piece of work is done for: the actor and address written to the
// journal, and the role and tag scope that limit what they see. One value
// per caller, handed down to the packages: a daemon serves many at once.
#pragma once

#include <string>

namespace auth {

struct Caller {
  std::string actor = "cli";  // "cli", "admin:<name>", "api:<token>", "agent:<server>"
  std::string ip;             // the source address, empty when local
  std::string role = "admin"; // a role of rbac::Roles or "none"
  std::string scope;          // comma-separated tags; empty sees everything
};

}  // namespace auth
