#include "tunnel/dial.hpp"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "core/net/dial.hpp"
#include "core/openssl/start.hpp"

namespace tunnel {

namespace {

// What the handshake's check compares with, and why it refused.
struct Pin {
  std::string fingerprint;
  std::string failure;
};

int pinIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Replaces the chain and host-name check: only the pinned certificate passes.
int checkPin(X509_STORE_CTX* x, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pin = ssl ? static_cast<Pin*>(SSL_get_ex_data(ssl, pinIndex())) : nullptr;
  if (!pin) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (!leaf) pin->failure = "no certificate";
  else if (CertFingerprint(leaf) != pin->fingerprint)
    pin->failure = "the bastion's certificate does not match the pinned fingerprint";
  else
    return 1;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    openssl::LoadConfig();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, checkPin, nullptr);
    UseBulkReads(c);
    return c;
  }();
  return ctx;
}

}  // namespace

void UseBulkReads(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, ReadBuffer);
}

std::string NormaliseFingerprint(std::string_view fp) {
  std::string out;
  out.reserve(fp.size());
  for (char ch : fp)
    if (ch != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string CertFingerprint(X509* cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), md);
  OPENSSL_free(der);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : md) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::unique_ptr<Stream> Dial(const std::string& addr, const std::string& fingerprint,
                             std::chrono::milliseconds timeout) {
  Pin pin{NormaliseFingerprint(fingerprint), ""};
  if (pin.fingerprint.size() != 64) throw Error(Error::refused, "no pinned fingerprint for the tunnel");
  const Deadline d = after(timeout);
  SSL_CTX* ctx = clientContext();
  if (!ctx) throw Error(Error::io, "tls: " + sslErrorText("cannot create a context"));
  int fd;
  try {
    fd = net::DialTCP(addr, AF_UNSPEC, d);
  } catch (const net::DialError& e) {
    throw Error(Error::io, e.what());
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    throw Error(Error::io, "tls: " + sslErrorText("cannot create a connection"));
  }
  SSL_set_ex_data(ssl, pinIndex(), &pin);
  SSL_set_connect_state(ssl);
  auto s = std::make_unique<Stream>(fd, ssl);
  try {
    s->handshake(d);
  } catch (const Error& e) {
    if (!pin.failure.empty()) throw Error(Error::refused, pin.failure);
    throw;
  }
  SSL_set_ex_data(ssl, pinIndex(), nullptr);
  // The check runs only when a certificate came; a suite without one must
  // not slip through.
  if (!s->peerCertificate()) throw Error(Error::refused, "no certificate");
  return s;
}

}  // namespace tunnel
