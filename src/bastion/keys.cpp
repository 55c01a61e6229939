#include "bastion/keys.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"

namespace bastion {

namespace {

[[noreturn]] void invalid() { throw sshkeys::KeyError(errInvalidKey); }

std::string decodeBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.size() % 4 == 1) invalid();
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else invalid();
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The SSH wire format: strings and multiple-precision integers, each
// behind a 32-bit big-endian length.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  std::string_view str() {
    if (b_.size() < 4) invalid();
    uint32_t n = (uint32_t(uint8_t(b_[0])) << 24) | (uint32_t(uint8_t(b_[1])) << 16) |
                 (uint32_t(uint8_t(b_[2])) << 8) | uint32_t(uint8_t(b_[3]));
    b_.remove_prefix(4);
    if (n > b_.size()) invalid();
    std::string_view v = b_.substr(0, n);
    b_.remove_prefix(n);
    return v;
  }
  bool done() const { return b_.empty(); }

 private:
  std::string_view b_;
};

void putString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
}

// A positive integer in its shortest encoding (a zero byte in front only
// where the top bit is set); the number of significant bits in `bits`.
std::string canonicalMpint(std::string_view v, int& bits) {
  if (!v.empty() && (uint8_t(v[0]) & 0x80)) invalid();  // negative
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  if (v.empty()) invalid();  // zero
  bits = static_cast<int>(v.size() - 1) * 8;
  for (uint8_t top = uint8_t(v[0]); top; top >>= 1) ++bits;
  std::string out;
  if (uint8_t(v[0]) & 0x80) out += '\0';
  out += v;
  return out;
}

struct Curve {
  const char* id;
  int nid;
};

std::optional<Curve> curveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256" || type == "sk-ecdsa-sha2-nistp256@openssh.com")
    return Curve{"nistp256", NID_X9_62_prime256v1};
  if (type == "ecdsa-sha2-nistp384") return Curve{"nistp384", NID_secp384r1};
  if (type == "ecdsa-sha2-nistp521") return Curve{"nistp521", NID_secp521r1};
  return std::nullopt;
}

// An uncompressed point that lies on the curve and is not the point at
// infinity.
void checkPoint(int nid, std::string_view q) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) invalid();
  int fieldBytes = (EC_GROUP_get_degree(group.get()) + 7) / 8;
  if (q.size() != static_cast<std::size_t>(1 + 2 * fieldBytes) || q[0] != 0x04) invalid();
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pt(EC_POINT_new(group.get()), EC_POINT_free);
  if (!pt ||
      EC_POINT_oct2point(group.get(), pt.get(), reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                         nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), pt.get()))
    invalid();
}

// Parses the blob of a key of the declared type and gives it back in the
// form OpenSSH writes it, from which the fingerprint is taken.
std::string canonicalBlob(std::string_view declared, std::string_view blob) {
  Reader r(blob);
  std::string_view type = r.str();
  // The type inside the data must be the one the line declares.
  if (type != declared) invalid();
  std::string out;
  putString(out, type);
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    std::string_view pk = r.str();
    if (pk.size() != 32) invalid();
    putString(out, pk);
  } else if (type == "ssh-rsa") {
    int eBits = 0, nBits = 0;
    std::string e = canonicalMpint(r.str(), eBits);
    std::string n = canonicalMpint(r.str(), nBits);
    // OpenSSH's bounds on the modulus.
    if (nBits < 1024 || nBits > 16384) invalid();
    putString(out, e);
    putString(out, n);
  } else if (auto curve = curveOf(type)) {
    std::string_view id = r.str();
    if (id != curve->id) invalid();
    std::string_view q = r.str();
    checkPoint(curve->nid, q);
    putString(out, id);
    putString(out, q);
  } else {
    invalid();
  }
  if (type.substr(0, 3) == "sk-") putString(out, r.str());  // the application
  if (!r.done()) invalid();
  return out;
}

}  // namespace

std::string FingerprintSHA256(std::string_view blob) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), md);
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "SHA256:";
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : md) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += b64[(buf >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += b64[(buf << (6 - bits)) & 63];
  return out;
}

ParsedKey ParseKey(std::string_view line) {
  ParsedKey k;
  k.line = sshkeys::Normalize(line);
  std::string_view l = k.line;
  std::size_t sp = l.find(' ');
  std::string_view type = l.substr(0, sp);
  std::string_view rest = l.substr(sp + 1);
  std::string_view data = rest.substr(0, rest.find(' '));
  k.fingerprint = FingerprintSHA256(canonicalBlob(type, decodeBase64(data)));
  return k;
}

ParsedKey checkNewKey(std::string_view name, std::string_view line) {
  if (!patterns::Matches(patterns::sshKeyNameRe(), name))
    throw ValidationError("invalid_name", "name must be 1-50 characters: letters, digits, dash, underscore");
  try {
    return ParseKey(line);
  } catch (const sshkeys::KeyError& e) {
    throw ValidationError("invalid_key", e.what());
  }
}

void refuseTooManyKeys() {
  throw ValidationError("too_many_keys", "at most " + std::to_string(maxKeysPerOperator) + " keys per operator");
}

}  // namespace bastion
