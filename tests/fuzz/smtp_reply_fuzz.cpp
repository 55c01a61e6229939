// libFuzzer target: the SMTP reply reader on any byte sequence, read as a
// stream of replies the way the client reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook/smtp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    webhook::Reply r;
    std::size_t used = 0;
    std::string why;
    auto state = webhook::ParseReply(in, r, used, why);
    if (state != webhook::ReplyState::Done) break;
    if (used == 0 || used > in.size() || r.code < 100 || r.code > 599 || r.lines.empty()) __builtin_trap();
    r.Text();
    in.remove_prefix(used);
  }
  return 0;
}
