// libFuzzer target: the names of a release zip's entries. Whatever the
// name, the cleaned path is relative, has no empty, "." or ".." element,
// and cleaning it again changes nothing, so nothing lands outside the
// folder it is unpacked into.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selfupdate/engine/updateengine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string p = updateengine::cleanEntryPath(in);
  if (p.size() > in.size()) __builtin_trap();
  if (!p.empty() && (p.front() == '/' || p.back() == '/')) __builtin_trap();
  std::string_view rest = p;
  while (!p.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (updateengine::cleanEntryPath(p) != p) __builtin_trap();
  return 0;
}
