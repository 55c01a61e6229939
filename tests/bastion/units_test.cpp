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
  // A slow observer is dropped when its queue is full.
  for (int i = 0; i < 300; ++i) s->publish("x");
  bastion::liveEvent e;
  bool timedOut = false;
  int n = 0;
  while (sub.obs->next(e, 10, timedOut)) ++n;
  EXPECT_FALSE(timedOut);  // closed, not merely empty
  EXPECT_EQ(n, 256);
  reg.unregisterLive(s);
  EXPECT_EQ(reg.find("id1"), nullptr);
  EXPECT_FALSE(s->subscribe().obs);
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
