// tavrion-release-sign: makes the checksum and signature files of a release
// zip, as the updater checks them.
//
//   tavrion-release-sign --key=ed25519.pem --product=tavrion --version=X.Y.Z ZIP
//
// writes ZIP.sha256 (the digest, two blanks, the zip's file name) and
// ZIP.sig (standard base64 of the Ed25519 signature of the signed message),
// and prints the public key in the form of the built-in key list.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "selfupdate/engine/updateengine.hpp"
#include "selfupdate/selfupdate.hpp"

namespace {

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(m));
  return out;
}

int usage() {
  std::cerr << "usage: tavrion-release-sign --key=PEM --product=NAME --version=X.Y.Z [--context=TEXT] ZIP\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, product, version, zipPath, context(selfupdate::signingContext);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char* flag) -> const char* {
      std::string f = std::string(flag) + "=";
      return a.rfind(f, 0) == 0 ? argv[i] + f.size() : nullptr;
    };
    if (auto v = val("--key")) keyPath = v;
    else if (auto v2 = val("--product")) product = v2;
    else if (auto v3 = val("--version")) version = v3;
    else if (auto v4 = val("--context")) context = std::string(v4) + "\n";
    else if (!a.empty() && a[0] != '-' && zipPath.empty()) zipPath = a;
    else return usage();
  }
  if (keyPath.empty() || product.empty() || zipPath.empty()) return usage();
  if (!updateengine::validVersion(version)) {
    std::cerr << "tavrion-release-sign: the version must be a plain X.Y.Z\n";
    return 2;
  }
  FILE* kf = std::fopen(keyPath.c_str(), "r");
  EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
  if (kf) std::fclose(kf);
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    std::cerr << "tavrion-release-sign: " << keyPath << " holds no Ed25519 private key\n";
    return 1;
  }
  std::ifstream in(zipPath, std::ios::binary);
  if (!in) {
    std::cerr << "tavrion-release-sign: cannot read " << zipPath << "\n";
    return 1;
  }
  std::string zip((std::istreambuf_iterator<char>(in)), {});
  std::string sha = updateengine::sha256Hex(zip);
  std::string msg = updateengine::SignedMessage(context, product, version, sha);
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  unsigned char pub[32];
  std::size_t pn = sizeof pub;
  ok = ok && EVP_PKEY_get_raw_public_key(key, pub, &pn) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    std::cerr << "tavrion-release-sign: signing failed\n";
    return 1;
  }
  std::string name = zipPath.substr(zipPath.find_last_of('/') + 1);
  std::ofstream(zipPath + ".sha256", std::ios::binary) << sha << "  " << name << "\n";
  std::ofstream(zipPath + ".sig", std::ios::binary) << base64(sig, n) << "\n";
  std::cout << "sha256 " << sha << "\npublic key " << base64(pub, pn) << "\n";
  return 0;
}
