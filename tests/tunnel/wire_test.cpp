#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tunnel/wire.hpp"

using namespace std::chrono_literals;
using tunnel::Error;
using tunnel::Stream;

namespace {

// Two connected plain streams.
struct Pair {
  std::unique_ptr<Stream> a, b;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    a = std::make_unique<Stream>(sv[0]);
    b = std::make_unique<Stream>(sv[1]);
  }
};

int pendingBytes(const Stream& s) {
  int n = 0;
  ::ioctl(s.fd(), FIONREAD, &n);
  return n;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

tunnel::Deadline soon() { return tunnel::after(5s); }

// How `f` failed: the kind and text of its Error.
struct Failure {
  Error::Kind kind = Error::io;
  std::string what = "<no error>";
};

Failure failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind, e.what()};
  }
  ADD_FAILURE() << "no error";
  return {};
}

Error::Kind kindOf(const std::function<void()>& f) { return failureOf(f).kind; }

}  // namespace

TEST(Frames, ByteVectors) {
  struct Case {
    std::string got, want;
  };
  for (const auto& [got, want] : std::vector<Case>{
           {tunnel::EncodeFrame('D', ""), bytes({0x44, 0, 0, 0, 0})},
           {tunnel::EncodeFrame(tunnel::FrameResize, tunnel::ResizePayload(132, 43)),
            bytes({0x52, 0, 0, 0, 4, 0x00, 0x84, 0x00, 0x2B})},
           {tunnel::EncodeFrame(tunnel::FrameExit, tunnel::ExitPayload(2)), bytes({0x58, 0, 0, 0, 4, 0, 0, 0, 2})},
           {tunnel::ExitPayload(-1), bytes({255, 255, 255, 255})},
       })
    EXPECT_EQ(got, want);
  // An exit payload of any other length reads as "ended by a signal".
  for (const auto& [payload, want] : std::vector<std::pair<std::string, uint32_t>>{
           {bytes({0, 0, 1, 2}), 258u}, {bytes({0, 2}), 0xFFFFFFFFu}})
    EXPECT_EQ(tunnel::ParseExit(payload), want);

  uint16_t cols = 1, rows = 1;
  EXPECT_TRUE(tunnel::ParseResize(bytes({0, 80, 0, 24}), cols, rows));
  EXPECT_EQ(cols, 80);
  EXPECT_EQ(rows, 24);
  EXPECT_FALSE(tunnel::ParseResize(bytes({0, 80, 0}), cols, rows));
  EXPECT_EQ(cols, 80);
}

// However the bytes of a run of frames are cut into arrivals, the reader
// gives the same frames.
TEST(Frames, SplitAtEveryOffset) {
  std::vector<tunnel::Frame> frames = {{'D', ""}, {'R', tunnel::ResizePayload(80, 24)}, {'D', "hello\n"}, {'Q', "?"}};
  std::string wire;
  for (auto& f : frames) wire += tunnel::EncodeFrame(f.type, f.payload);
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    Pair p;
    std::vector<tunnel::Frame> got;
    std::thread reader([&] {
      for (std::size_t i = 0; i < frames.size(); ++i) got.push_back(tunnel::ReadFrame(*p.b, soon()));
    });
    p.a->writeAll(wire.substr(0, cut), soon());
    // The second part goes out only once the first has been taken, so the
    // reader really sees two arrivals.
    for (int i = 0; i < 100000 && pendingBytes(*p.b) > 0; ++i) std::this_thread::yield();
    p.a->writeAll(wire.substr(cut), soon());
    reader.join();
    ASSERT_EQ(got.size(), frames.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got[i].type, frames[i].type) << "cut at " << cut;
      EXPECT_EQ(got[i].payload, frames[i].payload) << "cut at " << cut;
    }
  }
}

TEST(Frames, LimitBothWays) {
  Pair p;
  std::string full(tunnel::MaxFrame, 'x');
  std::thread writer([&] { tunnel::WriteFrame(*p.a, 'D', full, soon()); });
  auto f = tunnel::ReadFrame(*p.b, soon());
  writer.join();
  EXPECT_EQ(f.payload.size(), tunnel::MaxFrame);

  // One byte more is refused before anything is written.
  std::string over(tunnel::MaxFrame + 1, 'x');
  EXPECT_EQ(kindOf([&] { tunnel::WriteFrame(*p.a, 'D', over, soon()); }), Error::tooLarge);
  EXPECT_EQ(pendingBytes(*p.b), 0);
  EXPECT_FALSE(p.a->closed());

  // A header announcing it fails the reader before the payload is touched.
  p.a->writeAll(bytes({'D', 0, 1, 0, 1}) + "abc", soon());
  auto f2 = failureOf([&] { tunnel::ReadFrame(*p.b, soon()); });
  EXPECT_EQ(f2.kind, Error::tooLarge);
  EXPECT_EQ(f2.what, "frame too large");
  EXPECT_EQ(pendingBytes(*p.b), 3);
}

TEST(Frames, EndOfStream) {
  // What the peer wrote before it closed, and the reader's error.
  struct Case {
    std::string written, want;
  };
  for (const auto& [written, want] : std::vector<Case>{
           {"", "EOF"},                                      // between frames
           {bytes({'D', 0, 0, 0, 9}) + "abc", "unexpected EOF"},  // inside one
       }) {
    Pair p;
    if (!written.empty()) p.a->writeAll(written, soon());
    p.a.reset();
    auto f = failureOf([&] { tunnel::ReadFrame(*p.b, soon()); });
    EXPECT_EQ(f.kind, Error::eof) << want;
    EXPECT_EQ(f.what, want);
  }
}

TEST(Lines, LimitAndWhatFollows) {
  Pair p;
  std::string longest(tunnel::MaxLine, 'a');
  std::thread writer([&] { tunnel::WriteLine(*p.a, longest, soon()); });
  EXPECT_EQ(tunnel::ReadLine(*p.b, soon()), longest);
  writer.join();

  EXPECT_EQ(kindOf([&] { tunnel::WriteLine(*p.a, longest + "a", soon()); }), Error::lineTooLong);
  EXPECT_EQ(pendingBytes(*p.b), 0);

  std::thread writer2([&] { p.a->writeAll(longest + "a\n", soon()); });
  auto f = failureOf([&] { tunnel::ReadLine(*p.b, soon()); });
  EXPECT_EQ(f.kind, Error::lineTooLong);
  EXPECT_EQ(f.what, "handshake line too long");
  writer2.join();
}

TEST(Lines, TheFrameAfterTheReplyStaysUnread) {
  Pair p;
  p.a->writeAll(tunnel::EncodeReply({true, "web1", ""}) + "\n" + tunnel::EncodeFrame('D', "x"), soon());
  EXPECT_EQ(tunnel::ReadLine(*p.b, soon()), R"({"ok":true,"server":"web1"})");
  EXPECT_EQ(pendingBytes(*p.b), 6);
  auto f = tunnel::ReadFrame(*p.b, soon());
  EXPECT_EQ(f.type, 'D');
  EXPECT_EQ(f.payload, "x");
}

TEST(Lines, Encodings) {
  struct Case {
    std::string got, want;
  };
  for (const auto& [got, want] : std::vector<Case>{
           {tunnel::EncodeHello({"control", "tok", ""}), R"({"hello":"control","token":"tok"})"},
           {tunnel::EncodeHello({"session", "tok", "ab12"}), R"({"hello":"session","token":"tok","session":"ab12"})"},
           {tunnel::EncodeReply({false, "", "unauthorized"}), R"({"ok":false,"error":"unauthorized"})"},
           {tunnel::EncodeOpen({"0123", 80, 24, "xterm", ""}), R"({"open":"0123","cols":80,"rows":24,"term":"xterm"})"},
           {tunnel::EncodeOpen({"0123", 0, 0, "", "sftp"}),
            R"({"open":"0123","cols":0,"rows":0,"term":"","kind":"sftp"})"},
           {tunnel::EncodeHello({"control", "a\"<\n", ""}), R"({"hello":"control","token":"a\"\u003c\n"})"},
       })
    EXPECT_EQ(got, want);

  auto o = tunnel::ParseOpen(tunnel::EncodeOpen({"0123", 65535, 43, "screen.linux", "sftp"}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->open, "0123");
  EXPECT_EQ(o->cols, 65535);
  EXPECT_EQ(o->rows, 43);
  EXPECT_EQ(o->term, "screen.linux");
  EXPECT_EQ(o->kind, "sftp");

  auto h = tunnel::ParseHello(R"({"hello":"session","token":"t","session":"s","extra":[1]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session, "s");
  auto r = tunnel::ParseReply(R"({"ok":true,"server":"web1"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->server, "web1");
}

TEST(Lines, RecordsThatDoNotParse) {
  for (const char* line : {"", "not json", "[1]", "null", R"({"open":5})", R"({"open":"a","cols":65536})",
                           R"({"open":"a","rows":-1})", R"({"open":"a","cols":80.5})", R"({"open":"a","cols":"80"})",
                           R"({"open":"a","cols":1e2})", R"({"open":"a","kind":true})", R"({"open":"a"} x)"})
    EXPECT_FALSE(tunnel::ParseOpen(line)) << line;
  for (const char* line : {R"({"ok":"true"})", R"({"ok":1})", R"({"ok":true,"server":7})", "{"})
    EXPECT_FALSE(tunnel::ParseReply(line)) << line;
  EXPECT_FALSE(tunnel::ParseHello(R"({"hello":"control","token":null,"session":[]})"));

  // Absent and null members are empty; the record still parses.
  auto o = tunnel::ParseOpen(R"({"open":"a","cols":null})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->cols, 0);
  auto r = tunnel::ParseReply("{}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // Invalid UTF-8 reads as U+FFFD, never fails the record.
  auto h = tunnel::ParseHello("{\"hello\":\"control\",\"token\":\"a\xff\"}");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->token, "a\xEF\xBF\xBD");
}

TEST(Streams, DeadlinesAndClose) {
  Pair p;
  auto start = tunnel::Clock::now();
  EXPECT_EQ(kindOf([&] { tunnel::ReadFrame(*p.b, tunnel::after(50ms)); }), Error::timeout);
  EXPECT_GE(tunnel::Clock::now() - start, 50ms);

  // A reader waiting without a deadline is woken by a close from elsewhere.
  Error::Kind seen = Error::io;
  std::thread reader([&] { seen = kindOf([&] { tunnel::ReadFrame(*p.b, tunnel::Forever); }); });
  std::this_thread::sleep_for(10ms);  // usually already waiting; either way it must end
  p.b->close();
  p.b->close();
  reader.join();
  EXPECT_EQ(seen, Error::closed);
  EXPECT_EQ(kindOf([&] { p.b->writeAll("x", soon()); }), Error::closed);
  // The peer sees the end.
  EXPECT_EQ(kindOf([&] { tunnel::ReadFrame(*p.a, soon()); }), Error::eof);
}
