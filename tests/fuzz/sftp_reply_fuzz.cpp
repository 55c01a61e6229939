// libFuzzer target: the SFTP client reading whatever a device sends, first
// as one reply packet, then as the whole stream behind a version exchange,
// a listing and a pipelined read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bastion/sftp_client.hpp"

namespace {

class Script : public bastion::sftp::Conn {
 public:
  explicit Script(std::string_view in) : in_(in) {}
  std::size_t Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, in_.size());
    std::copy_n(in_.data(), k, buf);
    in_.remove_prefix(k);
    return k;
  }
  void Write(std::string_view) override {}
  void Close() override {}

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto r = bastion::sftp::ParseReply(in);
    if (r.names.size() > in.size()) __builtin_trap();
  } catch (const bastion::sftp::Error&) {
  }
  Script s(in);
  try {
    bastion::sftp::Client c(s);
    try {
      c.ReadDir("/");
    } catch (const bastion::sftp::Error&) {
    }
    std::string h = c.OpenRead("/f");
    bastion::sftp::Client::Reader r(c, h, 1 << 20);
    char buf[65536];
    std::size_t total = 0;
    while (std::size_t k = r.Read(buf, sizeof buf)) {
      total += k;
      if (total > (1u << 20)) __builtin_trap();
    }
  } catch (const bastion::sftp::Error&) {
  }
  return 0;
}
