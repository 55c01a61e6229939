#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_panel.hpp"
#include "support.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/wire.hpp"

using namespace std::chrono_literals;
using tunnel::Error;
using tunnel::Stream;

namespace {

// A stand-in bastion with its own certificate.
struct Listener {
  fakepanel::Identity id = fakepanel::MakeCert("tavrion-bastion", std::chrono::hours(24));
  fakepanel::TlsListener l;
  explicit Listener(std::function<void(Stream&)> serve)
      : l(id, [serve](std::shared_ptr<Stream> s) { serve(*s); }) {}
  std::string addr() const { return l.addr(); }
  std::string fingerprint() const { return id.fingerprint(); }
  int accepted() const { return l.accepted(); }
};

using fakepanel::upperWithColons;

std::string dialError(const std::string& addr, const std::string& fp) {
  try {
    tunnel::Dial(addr, fp, 5s);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

TEST(Tls, PinnedDialCarriesLinesAndFrames) {
  std::string gotHello;
  Listener l([&](Stream& s) {
    gotHello = tunnel::ReadLine(s, tunnel::after(5s));
    tunnel::WriteLine(s, tunnel::EncodeReply({true, "web1", ""}), tunnel::after(5s));
    for (;;) {
      auto f = tunnel::ReadFrame(s, tunnel::after(5s));
      tunnel::WriteFrame(s, f.type, f.payload, tunnel::after(5s));
      if (f.type == 'X') return;
    }
  });
  auto s = tunnel::Dial(l.addr(), upperWithColons(l.fingerprint()), 5s);
  tunnel::WriteLine(*s, tunnel::EncodeHello({"session", "tok", "ab"}), tunnel::after(5s));
  auto reply = tunnel::ParseReply(tunnel::ReadLine(*s, tunnel::after(5s)));
  ASSERT_TRUE(reply && reply->ok);

  // Several writers at once: every frame arrives whole.
  constexpr int writers = 4, each = 50;
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; ++w)
    ts.emplace_back([&, w] {
      tunnel::Conn c(*s);
      for (int i = 0; i < each; ++i) c.WriteFrame('D', std::string(1000 + 7 * i, static_cast<char>('a' + w)));
    });
  int seen = 0;
  for (; seen < writers * each; ++seen) {
    auto f = tunnel::ReadFrame(*s, tunnel::after(5s));
    ASSERT_EQ(f.type, 'D');
    ASSERT_EQ((f.payload.size() - 1000) % 7, 0u);
    ASSERT_EQ(f.payload.find_first_not_of(f.payload[0]), std::string::npos);
  }
  for (auto& t : ts) t.join();
  tunnel::WriteFrame(*s, 'X', tunnel::ExitPayload(0), tunnel::after(5s));
  EXPECT_EQ(tunnel::ReadFrame(*s, tunnel::after(5s)).type, 'X');
  EXPECT_EQ(gotHello, R"({"hello":"session","token":"tok","session":"ab"})");
}

TEST(Tls, WrongPinNeverSendsAByte) {
  std::atomic<int> lines{0};
  Listener l([&](Stream& s) {
    try {
      tunnel::ReadLine(s, tunnel::after(5s));
      ++lines;
    } catch (const Error&) {
    }
  });
  std::string other = fakepanel::MakeCert("other", std::chrono::hours(1)).fingerprint();
  EXPECT_EQ(dialError(l.addr(), other), "the bastion's certificate does not match the pinned fingerprint");
  EXPECT_EQ(lines, 0);
}

TEST(Tls, FingerprintMustHave64Digits) {
  Listener l([](Stream&) {});
  EXPECT_EQ(dialError(l.addr(), l.fingerprint().substr(1)), "no pinned fingerprint for the tunnel");
  EXPECT_EQ(dialError(l.addr(), ""), "no pinned fingerprint for the tunnel");
  EXPECT_EQ(l.accepted(), 0);
  EXPECT_EQ(tunnel::NormaliseFingerprint("AB:cD:01"), "abcd01");
}

TEST(Tls, CloseWakesTheReaderAndThePeerSeesTheEnd) {
  std::atomic<bool> peerSawEnd{false};
  Listener l([&](Stream& s) {
    try {
      tunnel::ReadFrame(s, tunnel::after(5s));
    } catch (const Error& e) {
      peerSawEnd = e.kind == Error::eof;
    }
  });
  auto s = tunnel::Dial(l.addr(), l.fingerprint(), 5s);
  Error::Kind kind = Error::io;
  std::thread reader([&] {
    try {
      tunnel::ReadFrame(*s, tunnel::Forever);
    } catch (const Error& e) {
      kind = e.kind;
    }
  });
  std::this_thread::sleep_for(10ms);  // usually already waiting; either way it must end
  s->close();
  reader.join();
  EXPECT_EQ(kind, Error::closed);
  s.reset();
  EXPECT_TRUE(testing_support::waitFor([&] { return peerSawEnd.load(); }));
}

// A writer that waits for room (the peer reads nothing) holds up no reader
// of the same stream: the reader keeps its own deadline and gets what the
// peer sends meanwhile. The writer's own deadline is far beyond both.
TEST(Tls, AWaitingWriterHoldsUpNoReader) {
  using testing_support::Slowdown;
  std::mutex mu;
  std::condition_variable cv;
  bool send = false, done = false;
  Listener l([&](Stream& s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s * Slowdown, [&] { return send; })) return;
    tunnel::WriteLine(s, "from the peer", tunnel::after(30s));
    cv.wait_for(lock, 60s * Slowdown, [&] { return done; });
  });
  auto s = tunnel::Dial(l.addr(), l.fingerprint(), 5s);
  const std::string big(16 << 20, 'w');
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = ::gettid();
    try {
      s->writeAll(big, tunnel::after(120s * Slowdown));
      ADD_FAILURE() << "written";
    } catch (const Error&) {
    }
  });
  // The writer has filled what the sockets hold and sleeps until there is
  // room, holding the writers' turn.
  ASSERT_TRUE(testing_support::waitFor([&] { return writerTid && testing_support::SleepsInPoll(writerTid); }, 30s));
  auto t0 = tunnel::Clock::now();
  try {
    char buf[16];
    s->read(buf, sizeof buf, tunnel::after(100ms));
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::timeout) << e.what();
  }
  EXPECT_LT(tunnel::Clock::now() - t0, 20s * Slowdown);
  {
    std::lock_guard lock(mu);
    send = true;
  }
  cv.notify_all();
  t0 = tunnel::Clock::now();
  std::string line;
  try {
    line = tunnel::ReadLine(*s, tunnel::after(30s * Slowdown));
  } catch (const Error& e) {
    line = e.what();
  }
  EXPECT_EQ(line, "from the peer");
  EXPECT_LT(tunnel::Clock::now() - t0, 30s * Slowdown);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  writer.join();
}

TEST(Tls, ASilentPeerRunsIntoTheDeadline) {
  // Accepts TCP but never speaks TLS.
  auto [fd, a] = testing_support::ListenOnLoopback();
  auto start = tunnel::Clock::now();
  try {
    tunnel::Dial("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::string(64, 'a'), 200ms);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::timeout);
  }
  // The deadline holds: a dial that ignored it would wait for ever.
  EXPECT_LT(tunnel::Clock::now() - start, 10s * testing_support::Slowdown);
  ::close(fd);
}
