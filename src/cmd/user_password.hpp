// A new password for an operator: generated, then hashed, with the two
// failures the commands report.
#pragma once

#include <string>

namespace cmd {

struct NewPassword {
  std::string plain;
  std::string hash;
};

// Throws "unknown_error" with "secret_generation_failed" or "hash_failed".
NewPassword makePassword();

}  // namespace cmd
