// Records of the country files, as the release data lays them out.
#pragma once

#include <arpa/inet.h>

#include <string>

namespace testing_support {

// First and last address, then the two letters of the country code.
inline std::string GeoV4(const char* first, const char* last, const char* code) {
  std::string rec(10, '\0');
  inet_pton(AF_INET, first, rec.data());
  inet_pton(AF_INET, last, rec.data() + 4);
  rec.replace(8, 2, code, 2);
  return rec;
}

inline std::string GeoV6(const char* first, const char* last, const char* code) {
  std::string rec(34, '\0');
  inet_pton(AF_INET6, first, rec.data());
  inet_pton(AF_INET6, last, rec.data() + 16);
  rec.replace(32, 2, code, 2);
  return rec;
}

}  // namespace testing_support
