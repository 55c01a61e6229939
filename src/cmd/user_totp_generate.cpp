#include <memory>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "cmd/frame.hpp"
#include "core/totp/totp.hpp"

namespace cmd {

namespace {

Action defineUserTotpGenerate(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator username");
  return [=] {
    requireUsername(*username);
    std::string secret;
    try {
      secret = totp::GenerateSecret();
    } catch (const std::exception& e) {
      throw AppError("unknown_error", "secret_generation_failed", e.what());
    }
    PrintSuccess("user",
                 {json{{"secret", secret}, {"otpauth_url", totp::ProvisioningURI(secret, *username, "tavrion")}}},
                 "TOTP secret generated — not enabled until confirmed with totpEnable");
  };
}

}  // namespace

extern const Node userTotpGenerate{
    "totpGenerate", "Generate a TOTP secret for an operator (not stored until confirmed with totpEnable)",
    defineUserTotpGenerate,         {},
    true,           ownAccount};

}  // namespace cmd
