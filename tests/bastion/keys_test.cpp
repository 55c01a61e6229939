#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bastion/keys.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace {

std::string sshKeygen(const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv = {"/usr/bin/ssh-keygen"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = std::chrono::seconds(60);
  auto r = proc::Run(s);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

using testing_support::ReadFile;

// What `ssh-keygen -lf` prints as the fingerprint of a public key file.
std::string keygenFingerprint(const std::string& pubFile) {
  std::istringstream out(sshKeygen({"-l", "-E", "sha256", "-f", pubFile}));
  std::string bits, fp;
  out >> bits >> fp;
  return fp;
}

std::string b64(std::string_view raw) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i + 1 == raw.size()) {
    uint32_t v = uint8_t(raw[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == raw.size()) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string unb64(std::string_view s) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    buf = (buf << 6) | static_cast<uint32_t>(std::string_view(t).find(c));
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::string wireString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>(n >> sh);
  out += s;
  return out;
}

// The parts of a wire blob, in order.
std::vector<std::string> wireParts(std::string_view blob) {
  std::vector<std::string> parts;
  while (blob.size() >= 4) {
    uint32_t n = (uint8_t(blob[0]) << 24) | (uint8_t(blob[1]) << 16) | (uint8_t(blob[2]) << 8) | uint8_t(blob[3]);
    parts.emplace_back(blob.substr(4, n));
    blob.remove_prefix(4 + n);
  }
  return parts;
}

std::string blobOf(const std::string& line) {
  std::istringstream in(line);
  std::string type, data;
  in >> type >> data;
  return unb64(data);
}

void expectInvalid(const std::string& line) {
  try {
    bastion::ParseKey(line);
    ADD_FAILURE() << "accepted: " << line;
  } catch (const sshkeys::KeyError& e) {
    EXPECT_STREQ(e.what(), bastion::errInvalidKey) << line;
  }
}

class KeysTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;

  // A fresh key pair made by ssh-keygen; returns the public key line.
  std::string makeKey(const std::string& name, const std::vector<std::string>& typeArgs) {
    std::vector<std::string> args = typeArgs;
    args.insert(args.end(), {"-N", "", "-q", "-C", "ops@test " + name, "-f"});
    args.push_back(dir.file(name));
    sshKeygen(args);
    return ReadFile(dir.file(name) + ".pub");
  }
};

}  // namespace

TEST_F(KeysTest, FingerprintsMatchSshKeygen) {
  struct {
    std::string name;
    std::vector<std::string> args;
  } kinds[] = {
      {"ed25519", {"-t", "ed25519"}},        {"rsa1024", {"-t", "rsa", "-b", "1024"}},
      {"rsa3072", {"-t", "rsa", "-b", "3072"}}, {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}}, {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
  };
  for (auto& k : kinds) {
    std::string line = makeKey(k.name, k.args);
    auto parsed = bastion::ParseKey(line);
    EXPECT_EQ(parsed.line + "\n", line) << k.name;
    EXPECT_EQ(parsed.fingerprint, keygenFingerprint(dir.file(k.name) + ".pub")) << k.name;
    EXPECT_EQ(parsed.fingerprint.size(), 7u + 43u);
  }
}

TEST_F(KeysTest, SecurityKeyTypes) {
  // No security key is at hand, so the two kinds are built from the parts of
  // ordinary keys; ssh-keygen reads them like any other public key.
  auto edParts = wireParts(blobOf(makeKey("ed", {"-t", "ed25519"})));
  auto ecParts = wireParts(blobOf(makeKey("ec", {"-t", "ecdsa", "-b", "256"})));
  std::string skEd = "sk-ssh-ed25519@openssh.com";
  std::string skEc = "sk-ecdsa-sha2-nistp256@openssh.com";
  std::string lines[] = {
      skEd + " " + b64(wireString(skEd) + wireString(edParts[1]) + wireString("ssh:")) + " sk ed",
      skEc + " " + b64(wireString(skEc) + wireString("nistp256") + wireString(ecParts[2]) + wireString("ssh:")),
  };
  int i = 0;
  for (auto& line : lines) {
    std::string f = "sk" + std::to_string(i++) + ".pub";
    dir.write(f, line + "\n");
    EXPECT_EQ(bastion::ParseKey(line).fingerprint, keygenFingerprint(dir.file(f))) << line;
  }
}

TEST_F(KeysTest, BlobsThatAreNoKey) {
  std::string edLine = makeKey("ed", {"-t", "ed25519"});
  std::string ecLine = makeKey("ec", {"-t", "ecdsa", "-b", "384"});
  std::string rsaLine = makeKey("rsa", {"-t", "rsa", "-b", "1024"});
  auto ed = wireParts(blobOf(edLine));
  auto ec = wireParts(blobOf(ecLine));
  auto rsa = wireParts(blobOf(rsaLine));
  std::string badPoint = ec[2];
  badPoint.back() = static_cast<char>(badPoint.back() ^ 1);
  std::string compressed = std::string(1, '\x02') + ec[2].substr(1, 48);
  std::string smallN = rsa[2].substr(0, 64);  // 512 bits at most
  std::string cases[] = {
      // the declared type differs from the type inside the data
      "ssh-rsa " + b64(blobOf(edLine)),
      "ecdsa-sha2-nistp256 " + b64(blobOf(ecLine)),
      "sk-ssh-ed25519@openssh.com " + b64(blobOf(edLine)),
      // not base64 of anything
      "ssh-ed25519 AAAAC",
      "ssh-ed25519 AAAA",
      // truncated, trailing bytes, wrong sizes
      "ssh-ed25519 " + b64(blobOf(edLine).substr(0, 40)),
      "ssh-ed25519 " + b64(blobOf(edLine) + "x"),
      "ssh-ed25519 " + b64(wireString("ssh-ed25519") + wireString(ed[1].substr(0, 31))),
      // a point off the curve, a compressed point, a curve that is not the type's
      "ecdsa-sha2-nistp384 " + b64(wireString(ec[0]) + wireString(ec[1]) + wireString(badPoint)),
      "ecdsa-sha2-nistp384 " + b64(wireString(ec[0]) + wireString(ec[1]) + wireString(compressed)),
      "ecdsa-sha2-nistp384 " + b64(wireString(ec[0]) + wireString("nistp256") + wireString(ec[2])),
      // an RSA modulus below 1024 bits, a negative one, a zero exponent
      "ssh-rsa " + b64(wireString("ssh-rsa") + wireString(rsa[1]) + wireString(std::string(1, '\0') + smallN)),
      "ssh-rsa " + b64(wireString("ssh-rsa") + wireString(rsa[1]) + wireString(rsa[2].substr(1))),
      "ssh-rsa " + b64(wireString("ssh-rsa") + wireString("") + wireString(rsa[2])),
      // a security key without its application
      "sk-ssh-ed25519@openssh.com " + b64(wireString("sk-ssh-ed25519@openssh.com") + wireString(ed[1])),
  };
  for (auto& c : cases) expectInvalid(c);
  // The plain-key rule comes first, with its own texts.
  try {
    bastion::ParseKey("command=\"x\" " + edLine);
    ADD_FAILURE();
  } catch (const sshkeys::KeyError& e) {
    EXPECT_STREQ(e.what(), sshkeys::errNotPlain);
  }
}
