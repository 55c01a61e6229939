#include "core/net/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "stream_pair.hpp"

using namespace std::chrono_literals;

namespace {

// A small send buffer: the writes meet a full buffer early.
struct SmallBufferPair : testing_support::StreamPair {
  SmallBufferPair() : StreamPair(4096) {}
};

}  // namespace

// What a plain stream's reads and writes end in; the TLS side is the
// tunnel's tests' own.
TEST(Stream, Endings) {
  struct Case {
    const char* name;
    std::function<void(SmallBufferPair&)> peer;  // runs on the peer side, in a thread
    bool write;                       // the stream writes (else it reads)
    net::Error::Kind want;
    bool eof;         // the read ends with 0 instead of an error
    bool concurrent;  // the peer acts while the stream waits
  };
  const std::string big(4 << 20, 'w');
  for (const Case& c : std::vector<Case>{
           {"read, deadline", [](SmallBufferPair&) {}, false, net::Error::timeout, false, false},
           {"write, deadline", [](SmallBufferPair&) {}, true, net::Error::timeout, false, false},
           {"read, peer ends", [](SmallBufferPair& p) { p.b->finish(); }, false, net::Error::io, true, false},
           {"read, peer gone", [](SmallBufferPair& p) { p.b.reset(); }, false, net::Error::io, true, false},
           {"write, peer gone", [](SmallBufferPair& p) { p.b.reset(); }, true, net::Error::io, false, false},
           {"read, closed meanwhile",
            [](SmallBufferPair& p) {
              std::this_thread::sleep_for(20ms);
              p.a->close();
            },
            false, net::Error::closed, false, true},
       }) {
    SCOPED_TRACE(c.name);
    SmallBufferPair p;
    std::thread peer([&] { c.peer(p); });
    if (!c.concurrent) peer.join();
    auto t0 = net::Clock::now();
    try {
      if (c.write) {
        p.a->writeAll(big, net::after(100ms));
        ADD_FAILURE() << "written";
      } else {
        char buf[16];
        std::size_t n = p.a->read(buf, sizeof buf, net::after(c.want == net::Error::closed ? 5s : 100ms));
        EXPECT_TRUE(c.eof);
        EXPECT_EQ(n, 0u);
      }
    } catch (const net::Error& e) {
      EXPECT_FALSE(c.eof) << e.what();
      EXPECT_EQ(e.kind, c.want) << e.what();
      if (c.want == net::Error::timeout) {
        EXPECT_GE(net::Clock::now() - t0, 100ms);
      }
    }
    if (peer.joinable()) peer.join();
    // A failed write cut the stream: nothing may follow half a buffer.
    if (c.write) {
      EXPECT_TRUE(p.a->closed());
    }
  }
}

TEST(Stream, CloseIsIdempotentAndWakesAWriter) {
  SmallBufferPair p;
  std::thread writer([&] {
    try {
      p.a->writeAll(std::string(4 << 20, 'x'), net::Forever);
      ADD_FAILURE() << "written";
    } catch (const net::Error& e) {
      EXPECT_EQ(e.kind, net::Error::closed) << e.what();
    }
  });
  std::this_thread::sleep_for(30ms);
  p.a->close();
  p.a->close();
  writer.join();
}
