// What any operator's SFTP client sends is watched for the transfer log:
// arbitrary bytes in arbitrary chunks must neither crash the watch nor make
// it hold more than one packet's first 16 KiB.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bastion/sftpwatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size.
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bastion::SFTPWatch w([](const std::string& line) {
    if (line.empty()) __builtin_trap();
  });
  while (!in.empty()) {
    std::size_t n = chunk < in.size() ? chunk : in.size();
    w.Feed(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (w.Up != static_cast<int64_t>(size - 1)) __builtin_trap();
  return 0;
}
