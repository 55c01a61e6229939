// The small rules of the front door and the session engines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bastion/daemon.hpp"
#include "bastion/live.hpp"
#include "bastion/web_messages.hpp"
#include "bastion/perip.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "core/net/listener.hpp"

TEST(PerIPLimit, NetworksAndCounts) {
  EXPECT_EQ(bastion::network("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(bastion::network("::ffff:192.0.2.7"), "::ffff:192.0.2.7");
  EXPECT_EQ(bastion::network("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(bastion::network("not an address"), "not an address");

  bastion::PerIPLimit l(2);
  EXPECT_TRUE(l.Acquire("2001:db8::1"));
  EXPECT_TRUE(l.Acquire("2001:db8::2"));
  EXPECT_FALSE(l.Acquire("2001:db8::3"));  // same /64
  EXPECT_TRUE(l.Acquire("2001:db8:0:1::1"));
  EXPECT_TRUE(l.Acquire("::ffff:10.0.0.1"));
  l.Release("2001:db8::9");
  EXPECT_TRUE(l.Acquire("2001:db8::3"));
  l.Release("2001:db8::1");
  l.Release("2001:db8::1");
  l.Release("2001:db8::1");  // never below zero
  EXPECT_EQ(l.Count("2001:db8::1"), 0);
}

TEST(Session, ClampTermAndLogin) {
  EXPECT_EQ(bastion::clamp(0), 24);
  EXPECT_EQ(bastion::clamp(1000), 500);
  EXPECT_EQ(bastion::clamp(500), 500);
  EXPECT_EQ(bastion::clamp(80), 80);
  EXPECT_EQ(bastion::sanitizeTerm("xterm-256color"), "xterm-256color");
  EXPECT_EQ(bastion::sanitizeTerm("screen.linux_1"), "screen.linux_1");
  EXPECT_EQ(bastion::sanitizeTerm("xterm; rm"), "xterm");
  EXPECT_EQ(bastion::sanitizeTerm(""), "xterm");
  EXPECT_EQ(bastion::sanitizeTerm(std::string(41, 'a')), "xterm");
  for (const char* ok : {"alice-web1", "abcde", "acme-bob-db.example"})
    EXPECT_EQ(bastion::loginShapeOK(ok), std::string(ok).find('.') == std::string::npos) << ok;
  for (const char* bad : {"abcd", "-alice", "alice-", "Alice-web", "alice web"}) EXPECT_FALSE(bastion::loginShapeOK(bad));
  EXPECT_TRUE(bastion::codeOK("012345"));
  EXPECT_FALSE(bastion::codeOK("01234"));
  EXPECT_FALSE(bastion::codeOK("0123456"));
}

TEST(Session, StringFilter) {
  bastion::stringFilter f;
  EXPECT_EQ(f.Filter("a\x1b]0;title\x07" "b"), "ab");
  EXPECT_EQ(f.Filter("\x1bP" "dcs\x1b\\" "c"), "c");
  EXPECT_EQ(f.Filter("\x1b[31mred"), "\x1b[31mred");
  // A colour sequence cut after its ESC arrives whole.
  EXPECT_EQ(f.Filter("x\x1b"), "x");
  EXPECT_EQ(f.Filter("[1m"), "\x1b[1m");
  // ESC ESC passes the first.
  EXPECT_EQ(f.Filter("\x1b\x1b[0m"), "\x1b\x1b[0m");
  // An OSC cut across calls is still removed, and its ESC \ ending too.
  EXPECT_EQ(f.Filter("\x1b]8;;http"), "");
  EXPECT_EQ(f.Filter("://x\x1b"), "");
  EXPECT_EQ(f.Filter("\\after"), "after");
}

TEST(Live, PublishResizeAndEnd) {
  bastion::LiveRegistry reg;
  auto s = reg.registerLive("id1", "alice", "web1", 80, 24);
  std::string big(70000, 'a');
  big += "tail";
  s->publish(big);
  auto sub = s->subscribe();
  ASSERT_TRUE(sub.obs);
  EXPECT_EQ(sub.backlog.size(), 65536u);
  EXPECT_EQ(sub.backlog.substr(sub.backlog.size() - 4), "tail");
  s->resize(132, 50);
  EXPECT_EQ(s->subscribe().cols, 132);
  reg.unregisterLive(s);
  EXPECT_EQ(reg.find("id1"), nullptr);
  EXPECT_FALSE(s->subscribe().obs);
}

namespace {

// Every event an observer's queue holds, to its close; `closed` whether it
// was closed (not merely empty).
std::vector<bastion::liveEvent> drain(bastion::observer& o, bool& closed) {
  std::vector<bastion::liveEvent> out;
  bastion::liveEvent e;
  bool timedOut = false;
  while (o.next(e, 10, timedOut)) out.push_back(e);
  closed = !timedOut;
  return out;
}

std::string bytesOf(const bastion::liveEvent& e) {
  std::string b;
  for (const auto& piece : e.data) b += *piece;
  return b;
}

}  // namespace

// Output an observer has not taken joins the output queued before it, so a
// burst is one event however many pieces it comes in; the queue is bounded
// in events (output between resizes stays apart) and in bytes, and an
// observer past either bound is dropped as one that fell behind.
TEST(Live, ObserversQueueOutputAsBytes) {
  bastion::LiveRegistry reg;
  bool closed = false;

  // A burst of pieces, a resize, more output and the end.
  auto s = reg.registerLive("burst", "alice", "web1", 80, 24);
  auto o = s->subscribe().obs;
  std::string all;
  for (int i = 0; i < 10000; ++i) {
    s->publish(std::to_string(i) + "\n");
    all += std::to_string(i) + "\n";
  }
  s->resize(100, 30);
  s->publish("after");
  reg.unregisterLive(s);
  auto e = drain(*o, closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(o->behind());
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].data.size(), 10000u);  // the pieces themselves, not copies
  EXPECT_EQ(bytesOf(e[0]), all);
  EXPECT_EQ(e[1].typ, 'R');
  EXPECT_EQ(bytesOf(e[2]), "after");
  EXPECT_EQ(e[3].typ, 'X');

  // Output between resizes: 256 events are the most.
  s = reg.registerLive("events", "alice", "web1", 80, 24);
  o = s->subscribe().obs;
  for (int i = 0; i < 130; ++i) {
    s->publish("x");
    s->resize(uint16_t(81 + i), 24);
  }
  reg.unregisterLive(s);
  e = drain(*o, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(o->behind());
  ASSERT_EQ(e.size(), bastion::observer::capacity);
  EXPECT_EQ(e.back().typ, 'R');
  EXPECT_EQ(e.back().cols, 81 + 127);

  // Output past the bytes' bound, where a resize still had room.
  s = reg.registerLive("bytes", "alice", "web1", 80, 24);
  o = s->subscribe().obs;
  const std::string piece(65536, 'b');
  for (std::size_t i = 0; i < bastion::observer::byteCapacity / piece.size(); ++i) s->publish(piece);
  s->resize(90, 24);
  EXPECT_FALSE(o->behind());
  s->publish("!");
  reg.unregisterLive(s);
  e = drain(*o, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(o->behind());
  ASSERT_EQ(e.size(), 2u);  // no end: it was dropped before
  EXPECT_EQ(bytesOf(e[0]).size(), bastion::observer::byteCapacity);
  EXPECT_EQ(e[1].typ, 'R');
}

TEST(Session, ResizeQueueKeepsFour) {
  bastion::ResizeQueue q;
  for (uint16_t i = 1; i <= 7; ++i) q.offer(i, i);
  uint16_t c, r;
  for (uint16_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(q.next(c, r));
    EXPECT_EQ(c, i);
  }
  q.close();
  EXPECT_FALSE(q.next(c, r));
}

TEST(Daemon, ListenAddressesAndLocalTime) {
  EXPECT_EQ(bastion::listenAddress("::1", 22), "[::1]:22");
  EXPECT_EQ(bastion::listenAddress("127.0.0.1", 22), "127.0.0.1:22");
  EXPECT_EQ(bastion::listenAddress("", 2305), ":2305");
  // The zone's offset, or "Z" for UTC.
  std::string t = bastion::localRFC3339(0);
  EXPECT_TRUE(t.size() == 20 ? t.back() == 'Z' : t.size() == 25) << t;
}

TEST(AcceptLoop, ConnectionsSendSmallSegmentsAtOnce) {
  int listener = bastion::listenTCP("127.0.0.1", 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  int noDelay = -1;
  std::thread loop([&] {
    net::AcceptLoop(listener, stop, "test", nullptr, [&](int fd) {
      socklen_t n = sizeof noDelay;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &n);
      ::close(fd);
      uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
    });
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  loop.join();
  EXPECT_EQ(noDelay, 1);
  ::close(c);
  ::close(listener);
  ::close(stop);
}
