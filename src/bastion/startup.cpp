#include "bastion/startup.hpp"
#include "core/hostfile/hostfile.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>


namespace bastion {

namespace {

constexpr const char* hostKeyComment = "tavrion bastion host key";

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The whole file; nullopt only when it does not exist. Any other failure to
// read it throws.
std::optional<std::string> readIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw StartError(errnoText("open " + path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw StartError(errnoText("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) {
      ::close(fd);
      throw StartError(path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

void putU32(std::string& out, uint32_t n) {
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
}

void putWireString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

std::string hostKeyFingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || !hash)
    throw StartError("the host key's public part cannot be hashed");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) throw StartError("the host key's fingerprint cannot be written");
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

}  // namespace

void WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  try {
    hostfile::Write(path, content, {static_cast<mode_t>(mode), false, false});
  } catch (const hostfile::Error& e) {
    switch (e.step) {
      case hostfile::Step::create: throw StartError(errnoText("create a file beside " + path, e.err));
      case hostfile::Step::mode: throw StartError(errnoText("chmod " + path, e.err));
      case hostfile::Step::sync: throw StartError(errnoText("sync " + path, e.err));
      case hostfile::Step::rename: throw StartError(errnoText("rename onto " + path, e.err));
      default: throw StartError(errnoText("write " + path, e.err));
    }
  }
}

std::string NewEd25519PEM(const std::string& comment) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  if (!pkey) throw StartError("cannot generate an Ed25519 key");
  unsigned char seed[32], pub[32];
  std::size_t sl = sizeof seed, pl = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed, &sl) != 1 || sl != 32 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pl) != 1 || pl != 32)
    throw StartError("cannot read the new Ed25519 key");
  std::string_view pk(reinterpret_cast<const char*>(pub), 32);

  std::string pubBlob;
  putWireString(pubBlob, "ssh-ed25519");
  putWireString(pubBlob, pk);

  // The private section: a random check word twice, the key, the comment,
  // then padding 1, 2, 3... to the cipher block size (8 for "none").
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    throw StartError("the random source failed");
  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putWireString(priv, "ssh-ed25519");
  putWireString(priv, pk);
  std::string secret(reinterpret_cast<const char*>(seed), 32);
  secret += pk;
  putWireString(priv, secret);
  putWireString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string body = std::string("openssh-key-v1") + '\0';
  putWireString(body, "none");
  putWireString(body, "none");
  putWireString(body, "");
  putU32(body, 1);
  putWireString(body, pubBlob);
  putWireString(body, priv);
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(secret.data(), secret.size());

  std::string b64 = base64(body);
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(body.data(), body.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

HostKey LoadOrCreateHostKey(const std::string& dir) {
  const std::string path = dir + "/host_key";
  HostKey hk;
  if (auto existing = readIfExists(path)) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(existing->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key)
      throw StartError(path + ": not a private key");
    std::unique_ptr<ssh_key_struct, SshKeyFree> owned(key);
    hk.pem = std::move(*existing);
    hk.fingerprint = hostKeyFingerprint(key);
    return hk;
  }
  hk.pem = NewEd25519PEM(hostKeyComment);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(hk.pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key)
    throw StartError("the new host key does not parse");
  std::unique_ptr<ssh_key_struct, SshKeyFree> owned(key);
  hk.fingerprint = hostKeyFingerprint(key);
  WriteFileAtomic(path, hk.pem, 0600);
  WriteFileAtomic(dir + "/host_key.fingerprint", hk.fingerprint + "\n", 0644);
  return hk;
}

std::string CertFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) throw StartError("the certificate cannot be encoded");
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), md);
  OPENSSL_free(der);
  return hex(md, sizeof md);
}

namespace {

std::shared_ptr<X509> parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* c = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  return c ? std::shared_ptr<X509>(c, X509_free) : nullptr;
}

std::shared_ptr<EVP_PKEY> parseKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  return k ? std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free) : nullptr;
}

// The pair from the two files, or nullopt when either is missing, corrupt
// or the key is not the certificate's.
std::optional<TunnelCert> loadPair(const std::string& dir) {
  auto certPem = readIfExists(dir + "/tunnel.pem");
  auto keyPem = readIfExists(dir + "/tunnel.key");
  if (!certPem || !keyPem) return std::nullopt;
  TunnelCert tc;
  tc.cert = parseCert(*certPem);
  tc.key = parseKey(*keyPem);
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!tc.cert || !tc.key || X509_check_private_key(tc.cert.get(), tc.key.get()) != 1) return std::nullopt;
  tc.fingerprint = CertFingerprint(tc.cert.get());
  return tc;
}

void check(int ok, const char* what) {
  if (ok != 1) throw StartError(std::string("cannot make the tunnel certificate: ") + what);
}

std::string pemOfCert(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert), "PEM encoding");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// SEC 1 form: "EC PRIVATE KEY".
std::string pemOfKey(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  check(ctx && OSSL_ENCODER_to_data(ctx.get(), &data, &len), "key encoding");
  std::string out(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "extension");
}

void makePair(const std::string& dir) {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  check(cert != nullptr, "allocation");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");

  auto now = std::chrono::system_clock::now();
  uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), nanos), "serial");

  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  check(name && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("tavrion-bastion"), -1, -1, 0),
        "name");
  check(X509_set_subject_name(cert.get(), name.get()), "subject");
  check(X509_set_issuer_name(cert.get(), name.get()), "issuer");

  // From an hour ago to the same moment ten calendar years on (a 29
  // February rolls over to 1 March, as the calendar arithmetic does).
  time_t from = std::chrono::system_clock::to_time_t(now) - 3600;
  std::tm tm{};
  gmtime_r(&from, &tm);
  tm.tm_year += 10;
  time_t until = timegm(&tm);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) != nullptr, "validity");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), key.get()), "public key");
  addExt(cert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  std::string keyPem = pemOfKey(key.get());
  WriteFileAtomic(dir + "/tunnel.pem", pemOfCert(cert.get()), 0644);
  WriteFileAtomic(dir + "/tunnel.key", keyPem, 0600);
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  WriteFileAtomic(dir + "/tunnel.fingerprint", CertFingerprint(cert.get()) + "\n", 0644);
}

}  // namespace

TunnelCert LoadOrCreateTunnelCert(const std::string& dir) {
  if (auto tc = loadPair(dir)) return *tc;
  makePair(dir);
  auto tc = loadPair(dir);
  if (!tc) throw StartError("the new tunnel certificate does not load");
  return *tc;
}

}  // namespace bastion
