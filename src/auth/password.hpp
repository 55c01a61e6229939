// Operators' passwords: bcrypt at cost 10 through libxcrypt.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace auth {

inline constexpr int bcryptCost = 10;

// A new bcrypt hash of the password; throws std::runtime_error.
std::string hashPassword(std::string_view password);

// One bcrypt comparison, in constant time over the result. A stored value
// that is no bcrypt hash never matches, and costs the same work as one that is.
bool passwordMatches(std::string_view hash, std::string_view password);

// A bcrypt hash (cost 10) of a fixed phrase, compared in place of the hash
// of a user name that does not exist, so that such a name costs the same.
const std::string& dummyHash();

// How many bcrypt runs this process made, and the cost of the last one:
// what a comparison costs, whatever the stored value, told without a clock
// (the tests' measure; a loaded machine's timings are not).
struct BcryptRuns {
  std::uint64_t count = 0;
  int lastCost = 0;
};
BcryptRuns bcryptRuns();

}  // namespace auth
