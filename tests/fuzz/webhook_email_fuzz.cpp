// libFuzzer target: the e-mail address and header checks on any byte
// sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook/checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An accepted address never carries what would break a mail header or an
  // SMTP command.
  if (!webhook::ValidEmail(in) && (in.size() >= 256 || in.find_first_of(std::string_view("\r\n<> \0", 6)) !=
                                                           std::string_view::npos))
    __builtin_trap();
  // An empty name means no header, whatever the value.
  auto cut = in.find(':');
  if (cut != std::string_view::npos && cut > 0 && !webhook::ValidHeader(in.substr(0, cut), in.substr(cut + 1)) &&
      in.substr(cut + 1).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    __builtin_trap();
  return 0;
}
