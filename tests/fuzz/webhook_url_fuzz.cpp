// libFuzzer target: the destination URL checks and the GET query builder on
// any byte sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook/checks.hpp"
#include "webhook/senders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool plain = !webhook::ValidURL(in);
  bool strict = !webhook::ValidURLStrict(in);
  // A strict destination's URL always passes the administrators' check.
  if (strict && !plain) __builtin_trap();
  if (plain) {
    auto u = webhook::getURL(in, "fleet_report", webhook::json{{"k", "v &=?#"}, {"n", 1.5}});
    if (!u || !webhook::ParseURL(*u)) __builtin_trap();
  }
  webhook::guardedDialer(true)("tcp", in);
  return 0;
}
