#include "core/totp/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace totp {

namespace {

constexpr char b32alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32(const unsigned char* p, std::size_t n) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      out += b32alphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += b32alphabet[(buf << (5 - bits)) & 31];
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

std::string pathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::string queryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') out += '+';
    else if (unreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

}  // namespace

std::string GenerateSecret() {
  unsigned char raw[20];
  secret::RandomBytes(raw, sizeof raw);
  return base32(raw, sizeof raw);
}

std::string ProvisioningURI(std::string_view secret, std::string_view accountLabel, std::string_view issuer) {
  std::string label(issuer);
  label += ':';
  label += accountLabel;
  // Query keys in byte order.
  std::string q = "algorithm=SHA1&digits=6&issuer=" + queryComponent(issuer) +
                  "&period=30&secret=" + queryComponent(secret);
  return "otpauth://totp/" + pathSegment(label) + "?" + q;
}

std::string decodeSecret(std::string_view secret) {
  std::string norm;
  for (char c : text::TrimSpace(secret)) {
    if (c == ' ') continue;
    norm += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  std::size_t rest = norm.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) throw DecodeError("illegal base32 data: bad length");
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (std::size_t i = 0; i < norm.size(); ++i) {
    char c = norm[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else throw DecodeError("illegal base32 data at input byte " + std::to_string(i));
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  if (out.empty()) throw DecodeError("empty secret");
  return out;
}

std::string code(std::string_view secret, uint64_t counter) {
  std::string key = decodeSecret(secret);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &macLen);
  OPENSSL_cleanse(key.data(), key.size());
  int off = mac[macLen - 1] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  char out[8];
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

int64_t StepAt(Clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs / stepSeconds;
}

std::optional<int64_t> VerifyStep(std::string_view secret, std::string_view submittedCode, Clock::time_point now) {
  std::string_view submitted = text::TrimSpace(submittedCode);
  if (submitted.size() != 6) return std::nullopt;
  int64_t t = StepAt(now);
  for (int64_t step : {t, t - 1, t + 1}) {
    if (step < 0) continue;
    std::string want;
    try {
      want = code(secret, static_cast<uint64_t>(step));
    } catch (const DecodeError&) {
      return std::nullopt;
    }
    if (CRYPTO_memcmp(want.data(), submitted.data(), 6) == 0) return step;
  }
  return std::nullopt;
}

}  // namespace totp
