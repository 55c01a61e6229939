#include "cmd/user_password.hpp"

#include "cmd/password.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"

namespace cmd {

NewPassword makePassword() {
  NewPassword p;
  try {
    p.plain = secret::GeneratePassword();
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  try {
    p.hash = hashPassword(p.plain);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "hash_failed", e.what());
  }
  return p;
}

}  // namespace cmd
