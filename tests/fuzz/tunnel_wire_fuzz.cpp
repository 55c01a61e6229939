// libFuzzer target: the tunnel's handshake lines and frames, read from a
// stream holding any byte sequence. Whatever parses must encode back to a
// record that parses the same.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void lines(tunnel::Stream& s) {
  for (int i = 0; i < 3; ++i) {
    std::string line = tunnel::ReadLine(s, tunnel::after(std::chrono::seconds(1)));
    check(line.size() <= tunnel::MaxLine && line.find('\n') == std::string::npos);
    if (auto h = tunnel::ParseHello(line)) {
      auto again = tunnel::ParseHello(tunnel::EncodeHello(*h));
      check(again && again->hello == h->hello && again->token == h->token && again->session == h->session);
    }
    if (auto r = tunnel::ParseReply(line)) {
      auto again = tunnel::ParseReply(tunnel::EncodeReply(*r));
      check(again && again->ok == r->ok && again->server == r->server && again->error == r->error);
    }
    if (auto o = tunnel::ParseOpen(line)) {
      auto again = tunnel::ParseOpen(tunnel::EncodeOpen(*o));
      check(again && again->open == o->open && again->cols == o->cols && again->rows == o->rows &&
            again->term == o->term && again->kind == o->kind);
    }
  }
}

void frames(tunnel::Stream& s) {
  for (;;) {
    auto f = tunnel::ReadFrame(s, tunnel::after(std::chrono::seconds(1)));
    check(f.payload.size() <= tunnel::MaxFrame);
    check(tunnel::EncodeFrame(f.type, f.payload).size() == tunnel::FrameHeader + f.payload.size());
    uint16_t cols, rows;
    if (tunnel::ParseResize(f.payload, cols, rows)) check(tunnel::ResizePayload(cols, rows) == f.payload);
    tunnel::ParseExit(f.payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Everything must fit in the socket's buffer: there is no second thread.
  if (size > 150000) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  tunnel::Stream in(sv[1]);
  {
    tunnel::Stream out(sv[0]);
    try {
      out.writeAll(std::string_view(reinterpret_cast<const char*>(data), size),
                   tunnel::after(std::chrono::milliseconds(100)));
    } catch (const tunnel::Error&) {
      return 0;
    }
  }
  // The first byte chooses: handshake lines first, or frames only.
  try {
    if (size > 0 && (data[0] & 1)) lines(in);
    frames(in);
  } catch (const tunnel::Error&) {
  }
  return 0;
}
