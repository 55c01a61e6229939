// Random secrets and the one-way form in which every token and code is stored.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace secret {

// Thrown when the system's random source fails; callers turn it into their
// own AppError.
struct RandomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string GenerateAlphanumeric(std::size_t n);
std::string GeneratePassword();
// Lower-case hexadecimal SHA-256 of the bytes of s.
std::string Hash(std::string_view s);
// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();
// Fills buf with bytes from the system's cryptographic random source.
void RandomBytes(void* buf, std::size_t n);

}  // namespace secret
