// The panel client: one HTTPS POST of the agents' API per call, the panel's
// certificate pinned by fingerprint or public-key pin inside the handshake.
#pragma once

#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/tls.hpp"
#include "core/text/json.hpp"

namespace agent {

inline constexpr std::size_t maxAnswer = 1 << 20;

// The standard base64 SHA-256 of the certificate's subject public key info
// (the fingerprint is tunnel::CertFingerprint). Empty when the certificate
// cannot be encoded.
std::string certPin(X509* cert);

// The form of an agent token: 64 ASCII letters and digits.
bool TokenShaped(std::string_view token);

// The decoded envelope of a successful answer. Throws Error with the text
// the operator sees: the transport's error, the pin check's refusal,
// "unreadable answer (HTTP %d)" or "refused: %v". `deadline` is the
// caller's limit; the exchange itself is held to 20 seconds as well.
text::json Call(Deadline deadline, const Config& c, const std::string& token, const std::string& action,
                const text::json& data);

}  // namespace agent
