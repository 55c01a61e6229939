// libFuzzer target: the browser's paths. An accepted path comes out clean
// (absolute, no empty, "." or ".." element, no trailing slash) and cleaning
// it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bastion/files_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = bastion::cleanPath(in);
  bastion::safeFilename(in);
  if (!out) return 0;
  const std::string& p = *out;
  if (p.empty() || p[0] != '/' || p.size() > in.size()) __builtin_trap();
  if (p != "/" && p.back() == '/') __builtin_trap();
  if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
      p.find("/../") != std::string::npos)
    __builtin_trap();
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) __builtin_trap();
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0) __builtin_trap();
  if (bastion::cleanPath(p) != out) __builtin_trap();
  for (char c : bastion::safeFilename(p))
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '/') __builtin_trap();
  return 0;
}
