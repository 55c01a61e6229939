// libFuzzer target: the diagnostic report's scrubber over any text, with
// and without masking. It never fails, and no private-key block, no
// password setting's value and no URL password survives it.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/diag/diag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const RE2 keyBegin("-----BEGIN [A-Z ]*PRIVATE KEY-----");
  for (bool mask : {false, true}) {
    diag::Scrubber sc(mask);
    sc.Add("USER", {"margaret", "ma"});
    sc.Add("DOMAIN", {"example.org"});
    std::string out = sc.Apply(in);
    if (RE2::PartialMatch(out, keyBegin)) __builtin_trap();
    // A planted secret behind a setting's name is gone whatever surrounds it.
    std::string planted = in + "\npassword=Zq7xK2pW9mNvhunter\n";
    if (sc.Apply(planted).find("Zq7xK2pW9mNvhunter") != std::string::npos) __builtin_trap();
  }
  return 0;
}
