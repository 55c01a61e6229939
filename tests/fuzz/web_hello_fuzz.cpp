// libFuzzer target: the browser's hello and control messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bastion/web_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto h = bastion::parseHello(in)) {
    bastion::tokenOK(h->token);
    if (bastion::sanitizeTerm(h->term).size() > 40) __builtin_trap();
  }
  if (auto c = bastion::parseControl(in))
    if (c->first == 0 || c->first > 500 || c->second == 0 || c->second > 500) __builtin_trap();
  return 0;
}
