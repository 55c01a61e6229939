#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/apperror/app_error.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "panelhost/panelhost.hpp"

namespace panelhost {

Paths DefaultPaths() {
  Paths p;
  p.vhostFiles = {"/etc/nginx/sites-available/tavrion-admin.conf", "/etc/nginx/sites-available/tavrion-api.conf"};
  p.certPath = config::tlsCertPath();
  p.keyPath = config::tlsKeyPath();
  p.lockPath = "/run/tavrion-hostname.lock";
  p.backupDir = hostfile::DirOf(p.keyPath) + "/hostname-change";
  return p;
}

std::string currentPanelHostname(const Paths& paths) {
  const std::string& site = paths.vhostFiles.at(0);
  std::string content = hostfile::Read(site);
  re2::StringPiece names;
  if (!RE2::PartialMatch(content, patterns::serverNameLineRe(), nullptr, &names))
    throw std::runtime_error("no server_name directive found in " + site);
  return std::string(text::TrimSpace(std::string_view(names.data(), names.size())));
}

bool isACMECert(const Paths& paths) {
  struct stat st {};
  if (::lstat(paths.certPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw hostfile::errnoError("lstat", paths.certPath, errno);
  }
  if (!S_ISLNK(st.st_mode)) return false;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(paths.certPath.c_str(), target.data(), target.size());
  if (n < 0) throw hostfile::errnoError("readlink", paths.certPath, errno);
  target.resize(static_cast<std::size_t>(n));
  return target.rfind("/etc/letsencrypt/live/", 0) == 0;
}

namespace {

AppError unreadable(std::string msg) { return AppError("system_error", "certificate_unreadable", std::move(msg)); }

std::string opensslError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("x509: ") + buf;
}

std::string hex(const unsigned char* d, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

}  // namespace

Fingerprints panelTLSFingerprints(const std::string& certPath) {
  std::string pem;
  try {
    pem = hostfile::Read(certPath);
  } catch (const std::exception& e) {
    throw unreadable(e.what());
  }
  // The first block, whatever it says it holds: a chain starts with its leaf.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    throw unreadable("no certificate in cert.pem");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
  const unsigned char* cursor = der;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, len), X509_free);
  if (!cert) throw unreadable(opensslError("x509: malformed certificate"));
  Fingerprints f;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), md);
  f.fingerprint = hex(md, sizeof md);
  unsigned char* spki = nullptr;
  int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (spkiLen <= 0) throw unreadable(opensslError("x509: unreadable public key"));
  SHA256(spki, static_cast<std::size_t>(spkiLen), md);
  OPENSSL_free(spki);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, sizeof md);
  f.pin.assign(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  return f;
}

Fingerprints panelTLSFingerprints() { return panelTLSFingerprints(config::tlsCertPath()); }

bool certificateServes(const Paths& paths, const std::string& name) {
  std::optional<std::string> pem, key;
  try {
    pem = hostfile::ReadIfExists(paths.certPath);
    key = hostfile::ReadIfExists(paths.keyPath);
  } catch (const std::exception&) {
    return false;
  }
  if (!pem || !key) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                     BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())),
                                                    BIO_free);
  if (!certBio || !keyBio) return false;
  // A key with a passphrase is not one nginx loads: never asked for.
  pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  // A certificate and a key of two different moves (a run cut between their
  // renames) are no pair, whatever the certificate names.
  bool served = cert && pkey && X509_check_host(cert.get(), name.data(), name.size(), 0, nullptr) == 1 &&
                X509_check_private_key(cert.get(), pkey.get()) == 1;
  ERR_clear_error();
  return served;
}

}  // namespace panelhost
