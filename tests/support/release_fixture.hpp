// Releases made the way the release server offers them: a test key pair,
// zips of given entries, and the test's own HTTPS server (openssl s_server
// serving a folder on a free loopback port). Users link libzip and libcrypto.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/proc/child.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace testing_support {

// The message of what `f` throws; empty when it throws nothing.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline std::string slurpFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key pair made for the test alone.
struct ReleaseKey {
  EVP_PKEY* pk = nullptr;
  ReleaseKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pk);
    EVP_PKEY_CTX_free(c);
  }
  ~ReleaseKey() { EVP_PKEY_free(pk); }
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;
  std::string pub() const {
    std::string out(32, '\0');
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(pk, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  static std::string base64(const std::string& raw) {
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    b64.resize(static_cast<std::size_t>(m));
    return b64;
  }
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pk);
    std::string sig(64, '\0');
    std::size_t n = 64;
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(c);
    sig.resize(n);
    return base64(sig);
  }
  void writePEM(const std::string& path) const {
    FILE* kf = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(kf, pk, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(kf);
  }
};

// A zip of the given entries (a name ending in "/" is a folder), with modes;
// a mode with a file type (0120777, a link) is written as it is, any other
// is a plain file's.
inline std::string makeZip(const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
  TempDir t;
  std::string p = t.file("r.zip");
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::unique_ptr<std::string>> kept;
  for (const auto& [name, content, mode] : entries) {
    zip_int64_t idx;
    if (name.back() == '/') {
      idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer at close.
      kept.push_back(std::make_unique<std::string>(content));
      zip_source_t* s = zip_source_buffer(za, kept.back()->data(), kept.back()->size(), 0);
      idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    // Mode 0: an entry that carries no Unix mode at all.
    if (mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       ((mode & 0170000u ? 0u : 0100000u) | mode) << 16);
    else
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
  }
  zip_close(za);
  return slurpFile(p);
}

// A release's binary: the tests' release stub (an ELF executable of this
// machine, named by TAVRION_RELEASE_STUB) that runs `script` with sh, its
// arguments after the script's $0.
inline std::string releaseProgram(const std::string& script) {
  const char* stub = std::getenv("TAVRION_RELEASE_STUB");
  if (!stub) throw std::runtime_error("TAVRION_RELEASE_STUB is not set: run the tests through ctest");
  std::string bytes = slurpFile(stub);
  // The room itself, not the text its program compares it with: the
  // marker and the zeros after it.
  const std::string marker = "tavrion-release-stub-script:" + std::string(64, '\0');
  auto at = bytes.find(marker);
  if (at == std::string::npos || bytes.size() - at < 16384 || script.size() >= 16384)
    throw std::runtime_error("the release stub has no room for the script");
  bytes.replace(at, script.size() + 1, script + std::string(1, '\0'));
  return bytes;
}

// openssl s_server -WWW over `dir`, with a certificate for localhost
// (`cert`, to be trusted through the release CA seam).
class ReleaseServer {
 public:
  explicit ReleaseServer(const TempDir& dir) : dir_(dir) {
    proc::Spec s;
    s.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
              "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")};
    s.timeout = std::chrono::seconds(30);
    auto r = proc::Run(s);
    if (!r.ok()) throw std::runtime_error("openssl req: " + r.err);
    int log = ::open(dir.file("server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "cd \"$1\" && exec openssl s_server -WWW -accept 127.0.0.1:0 -cert cert.pem -key key.pem", "sh",
                 dir.path()};
    spec.out = log;
    spec.err = log;
    child_ = proc::Child::Start(spec);
    ::close(log);
    waitFor([&] {
      std::string l = slurpFile(dir.file("server.log"));
      auto at = l.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && l.find('\n', at) != std::string::npos)
        port_ = l.substr(at + 17, l.find('\n', at) - at - 17);
      return !port_.empty();
    }, std::chrono::seconds(60));
    if (port_.empty()) throw std::runtime_error("s_server did not start: " + slurpFile(dir.file("server.log")));
  }
  std::string base() const { return "https://localhost:" + port_; }
  std::string cert() const { return dir_.file("cert.pem"); }

 private:
  const TempDir& dir_;
  std::string port_;
  std::unique_ptr<proc::Child> child_;
};

}  // namespace testing_support
