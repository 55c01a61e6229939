#include "auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <atomic>
#include <memory>

#include "core/secret/secret.hpp"

namespace auth {

namespace {

bool isBcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  return h[2] == 'a' || h[2] == 'b' || h[2] == 'y';
}

std::atomic<std::uint64_t> runs{0};
std::atomic<int> lastCost{0};

// crypt_rn with its large work area on the heap; empty on failure.
std::string runCrypt(const std::string& phrase, const std::string& setting) {
  runs.fetch_add(1, std::memory_order_relaxed);
  // "$2b$10$...": the cost is the two digits after the second '$'.
  int cost = setting.size() > 6 && setting[3] == '$' ? (setting[4] - '0') * 10 + (setting[5] - '0') : 0;
  lastCost.store(cost, std::memory_order_relaxed);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt reports failure with NULL or a text beginning with "*".
  std::string result = (out && out[0] != '*') ? out : "";
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

const std::string& dummyHash() {
  // "tavrion-dummy-login" at cost 10, made once at build time: a hash made
  // on first use would cost an unknown name a second bcrypt run.
  static const std::string dummy = "$2b$10$KyeNRYLN/xYjbHQNPIdAhuJDlXKfyarWtUk3lRwmup0cgAN1130Li";
  return dummy;
}

std::string hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) throw std::runtime_error("the password holds a NUL byte");
  unsigned char salt[16];
  secret::RandomBytes(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", bcryptCost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                        sizeof setting))
    throw std::runtime_error("bcrypt: cannot make a salt");
  std::string h = runCrypt(std::string(password), setting);
  if (h.empty()) throw std::runtime_error("bcrypt: hashing failed");
  return h;
}

BcryptRuns bcryptRuns() { return {runs.load(std::memory_order_relaxed), lastCost.load(std::memory_order_relaxed)}; }

bool passwordMatches(std::string_view hash, std::string_view password) {
  // bcrypt reads a C string: a NUL would cut the password short.
  bool usable = isBcrypt(hash) && password.find('\0') == std::string_view::npos;
  std::string stored(usable ? hash : std::string_view(dummyHash()));
  std::string got = runCrypt(std::string(password.substr(0, password.find('\0'))), stored);
  bool same = got.size() == stored.size() && CRYPTO_memcmp(got.data(), stored.data(), stored.size()) == 0;
  return usable && same;
}

}  // namespace auth
