#include <algorithm>
#include <cctype>

#include "core/apperror/app_error.hpp"
#include "fixture.hpp"

namespace {

using namespace panelhost_test;
using testing_support::TempDir;

std::string trimmedOut(std::vector<std::string> argv) {
  auto r = run(std::move(argv));
  EXPECT_TRUE(r.ok()) << r.error << r.out;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

TEST(PanelTLSFingerprints, MatchOpenSSL) {
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  makeCert(cert, key, "panel.example.com");
  auto f = panelhost::panelTLSFingerprints(cert);

  // "sha256 Fingerprint=AB:CD:..." in lower case without the colons.
  std::string line = trimmedOut({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  std::string want = line.substr(line.find('=') + 1);
  want.erase(std::remove(want.begin(), want.end(), ':'), want.end());
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(f.fingerprint, want);
  EXPECT_EQ(f.fingerprint.size(), 64u);

  // The pin: SHA-256 of the DER SubjectPublicKeyInfo, base64.
  std::string pub = dir.file("pub.pem"), der = dir.file("pub.der"), dig = dir.file("dig");
  trimmedOut({"openssl", "x509", "-in", cert, "-noout", "-pubkey", "-out", pub});
  trimmedOut({"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der});
  trimmedOut({"openssl", "dgst", "-sha256", "-binary", "-out", dig, der});
  EXPECT_EQ(f.pin, trimmedOut({"openssl", "base64", "-in", dig}));
  EXPECT_EQ(f.pin.size(), 44u);
  EXPECT_EQ(f.pin.back(), '=');

  // A chain gives its first block, the leaf.
  std::string other = dir.file("other.pem");
  makeCert(other, dir.file("other.key"), "ca.example.com");
  dir.write("chain.pem", hostfile::Read(cert) + hostfile::Read(other));
  EXPECT_EQ(panelhost::panelTLSFingerprints(dir.file("chain.pem")).fingerprint, f.fingerprint);
}

TEST(PanelTLSFingerprints, UnreadableCertificates) {
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  makeCert(cert, key, "panel.example.com");
  dir.write("keyfirst.pem", hostfile::Read(key) + hostfile::Read(cert));
  dir.write("empty.pem", "");
  dir.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string file, msgStart;
  } cases[] = {
      {"keyfirst.pem", "x509: "},
      {"garbage.pem", "x509: "},
      {"empty.pem", "no certificate in cert.pem"},
      {"missing.pem", "open " + dir.file("missing.pem") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      panelhost::panelTLSFingerprints(dir.file(c.file));
      ADD_FAILURE() << c.file;
    } catch (const AppError& e) {
      EXPECT_EQ(e.Code, "system_error");
      EXPECT_EQ(e.Key, "certificate_unreadable");
      EXPECT_EQ(e.Msg.rfind(c.msgStart, 0), 0u) << c.file << ": " << e.Msg;
    }
  }
}

}  // namespace
