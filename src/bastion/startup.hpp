// The daemon's own keys and small files in the bastion directory: the SSH
// host key, the tunnel certificate pair the agents pin, and the files that
// tell other commands the ports.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace bastion {

// A key or certificate that cannot be loaded or made; the text is shown.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HostKey {
  std::string pem;          // the OpenSSH private-key file as stored
  std::string fingerprint;  // "SHA256:" form of its public key
};

// Reads `host_key`, or makes one when the file does not exist. A file that
// exists but cannot be read, or does not parse as a private key, is an
// error: a key that merely could not be read must not be replaced.
HostKey LoadOrCreateHostKey(const std::string& dir);

// The OpenSSH private-key file of a new Ed25519 key with the comment.
std::string NewEd25519PEM(const std::string& comment);

struct TunnelCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
};

// Loads `tunnel.pem` with `tunnel.key`, or makes a new pair when either is
// missing, corrupt or the two do not match. A file that exists but cannot
// be read is an error.
TunnelCert LoadOrCreateTunnelCert(const std::string& dir);

// SHA-256 of the certificate's DER encoding in lower-case hex.
std::string CertFingerprint(X509* cert);

// Writes `content` to a new unique file beside `path`, syncs it and renames
// it over `path`, so a reader sees the old file or the whole new one.
void WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode);

}  // namespace bastion
