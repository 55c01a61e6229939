// A number as SFTP writes it: four bytes, most significant first.
#pragma once

#include <cstdint>
#include <string>

inline std::string u32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
