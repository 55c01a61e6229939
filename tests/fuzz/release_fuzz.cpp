// libFuzzer target: what the release server sends before anything is
// installed: the description, the checksum line and the signature file.
// Any text is refused with an Error or read into a release whose version
// is a plain X.Y.Z; no signature of arbitrary bytes verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selfupdate/engine/updateengine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    updateengine::Info info = updateengine::ParseLatest(in, "https://r/latest");
    if (!updateengine::validVersion(info.version)) __builtin_trap();
    updateengine::compareVersions(info.version, "0.2.0");
    try {
      updateengine::checkMinFrom(info, "0.2.0");
    } catch (const updateengine::Error&) {
    }
  } catch (const updateengine::Error&) {
  }
  std::string raw;
  if (updateengine::decodeBase64(in, raw) && raw.size() > in.size()) __builtin_trap();
  static const std::vector<updateengine::PublicKey> keys = {std::string(32, '\x01')};
  try {
    updateengine::Verify(keys, "example", "1.2.3", updateengine::sha256Hex(in), in, "example release signature\n");
    __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
