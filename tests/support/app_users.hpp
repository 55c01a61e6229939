// The application users of a test's private user database.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The host's /etc/passwd with its application users (tavrion-admin,
// tavrion-api, tavrion-user, tavrion-bastion: an installed panel host has
// them, with ids of its own) replaced by `entries`: the user database of a
// test in which exactly the users it names exist.
std::string PasswdWithApplicationUsers(const std::vector<std::string>& entries);

}  // namespace testing_support
