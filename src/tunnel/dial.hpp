// TLS for tunnel connections. The agent pins the bastion's tunnel
// certificate by its SHA-256 fingerprint, checked inside the handshake, so
// not a byte of the hello (which carries the token) reaches a bastion that
// does not hold the pinned certificate.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tunnel/stream.hpp"

namespace tunnel {

// What OpenSSL reads from the socket at once: four whole records, so that a
// transfer takes several records per read instead of two reads per record
// (a record's header, then its body).
inline constexpr std::size_t ReadBuffer =
    4 * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// Read-ahead with a ReadBuffer on every connection of `ctx`: a read still
// takes from OpenSSL what it already holds before it waits on the socket,
// so nothing read ahead is left waiting.
void UseBulkReads(SSL_CTX* ctx);

// Every ":" removed, lower case.
std::string NormaliseFingerprint(std::string_view fp);
// Lower-case hexadecimal SHA-256 of the certificate's DER encoding; empty
// when it cannot be encoded.
std::string CertFingerprint(X509* cert);

// Connects to `addr` ("host:port", "[v6]:port") and completes the TLS
// handshake (TLS 1.2 at least), name resolution included, within `timeout`.
// The peer must present the certificate whose fingerprint is `fingerprint`
// (any case, colons allowed). Throws Error with "no pinned fingerprint for
// the tunnel" (nothing is dialled), "no certificate", "the bastion's
// certificate does not match the pinned fingerprint", or the failure of the
// connect or the handshake.
std::unique_ptr<Stream> Dial(const std::string& addr, const std::string& fingerprint,
                             std::chrono::milliseconds timeout);

// The bastion's side: the TLS handshake on an accepted socket.
using net::AcceptTLS;

}  // namespace tunnel
