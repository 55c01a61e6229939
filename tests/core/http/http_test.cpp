#include "core/http/http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "stream_pair.hpp"

using namespace std::chrono_literals;

namespace {

using Pair = testing_support::StreamPair;

}  // namespace

TEST(HttpHead, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    std::size_t maxHead;
    http::HeadState want;
  };
  const std::string ok = "POST /api?x=1 HTTP/1.1\r\nHost: a\r\nX-Api-Token:  tok \r\n\r\nbody";
  for (const Case& c : std::vector<Case>{
           {"complete", ok, 1024, http::HeadState::complete},
           {"no blank line yet", "POST /api HTTP/1.1\r\nHost: a\r\n", 1024, http::HeadState::incomplete},
           {"no blank line, past the cap", "POST /api HTTP/1.1\r\nX: " + std::string(100, 'a'), 64,
            http::HeadState::tooLarge},
           {"whole head just over the cap", "GET / HTTP/1.1\r\nX: " + std::string(40, 'a') + "\r\n\r\n", 62,
            http::HeadState::tooLarge},
           {"whole head at the cap", "GET / HTTP/1.1\r\nX: " + std::string(40, 'a') + "\r\n\r\n", 63,
            http::HeadState::complete},
           {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 1024, http::HeadState::bad},
           {"no colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 1024, http::HeadState::bad},
           {"name not a token", "GET / HTTP/1.1\r\nX Y: a\r\n\r\n", 1024, http::HeadState::bad},
           {"control character in a value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", 1024, http::HeadState::bad},
           {"not HTTP", "hello\r\n\r\n", 1024, http::HeadState::bad},
           {"relative target", "GET api HTTP/1.1\r\n\r\n", 1024, http::HeadState::bad},
           {"extra space", "GET / HTTP/1.1 x\r\n\r\n", 1024, http::HeadState::bad},
       }) {
    SCOPED_TRACE(c.name);
    http::Head h;
    std::size_t bodyStart = 0;
    EXPECT_EQ(http::parseHead(c.raw, h, bodyStart, c.maxHead), c.want);
  }
  http::Head h;
  std::size_t bodyStart = 0;
  ASSERT_EQ(http::parseHead(ok, h, bodyStart, 1024), http::HeadState::complete);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.path, "/api");
  ASSERT_EQ(h.headers.size(), 2u);
  EXPECT_EQ(h.headers[1], (std::pair<std::string, std::string>{"x-api-token", "tok"}));
  EXPECT_EQ(ok.substr(bodyStart), "body");
}

TEST(HttpHead, ReadFromAStream) {
  Pair p;
  std::thread writer([&] {
    // In pieces: the reader waits for the blank line.
    for (std::string piece : {"GET / HT", "TP/1.1\r\nHost: a\r", "\n\r\nrest"}) {
      p.b->writeAll(piece, net::after(5s));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string buf;
  http::Head h;
  std::size_t bodyStart = 0;
  EXPECT_EQ(http::readHead(*p.a, buf, h, bodyStart, 1024, net::after(5s)), http::HeadState::complete);
  writer.join();
  EXPECT_EQ(buf.substr(bodyStart), "rest");
  // A peer that goes silent: the deadline.
  Pair quiet;
  buf.clear();
  try {
    http::readHead(*quiet.a, buf, h, bodyStart, 1024, net::after(30ms));
    ADD_FAILURE();
  } catch (const net::Error& e) {
    EXPECT_EQ(e.kind, net::Error::timeout);
  }
  // A peer that ends the stream first.
  Pair gone;
  gone.b->writeAll("GET / HTTP/1.1\r\n", net::after(1s));
  gone.b->close();
  buf.clear();
  EXPECT_EQ(http::readHead(*gone.a, buf, h, bodyStart, 1024, net::after(1s)), http::HeadState::incomplete);
}

TEST(HttpAnswer, Cases) {
  struct Case {
    const char* name;
    std::string raw;  // what the server sends before it ends the stream
    std::size_t maxBody;
    int wantStatus;
    std::string wantBody;
    std::string wantError;  // AnswerError's text
    std::string wantCut;    // why the body stopped short, if it did
    http::AnswerError::Kind wantKind = http::AnswerError::malformed;
  };
  const std::string early = "a chunked answer ended early";
  for (const Case& c : std::vector<Case>{
           {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 100, 200, "hello", "", ""},
           {"to the end", "HTTP/1.1 404 Not Found\r\n\r\nall of it", 100, 404, "all of it", "", ""},
           {"capped", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, 200, "0123", "", ""},
           {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", 100,
            200, "abcde", "", ""},
           {"chunked, capped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 3, 200,
            "abc", "", ""},
           {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 100, 200, "ab", "", early},
           {"chunked, cut before a size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", 100, 200,
            "ab", "", early},
           {"chunked, cut before the line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", 100, 200,
            "ab", "", early},
           {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", 100, 200, "", "",
            "malformed chunked encoding"},
           {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
            100, 201, "ok", "", ""},
           {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 100, 200, "half", "",
            "the answer ended before its length"},
           {"cut body past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 3, 200, "hal", "", ""},
           {"nothing", "", 100, 0, "", "the server closed the connection without an answer", "",
            http::AnswerError::closed},
           {"cut head", "HTTP/1.1 200 OK\r\nContent-", 100, 0, "", "malformed HTTP answer", "", http::AnswerError::closed},
           {"not HTTP", "SSH-2.0-x\r\n\r\n", 100, 0, "", "malformed HTTP answer", ""},
           {"no status", "HTTP/1.1 2x\r\n\r\n", 100, 0, "", "malformed HTTP answer", ""},
           {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a'), 100, 0, "",
            "malformed HTTP answer: header too long", "", http::AnswerError::tooLong},
       }) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread server([&] {
      try {
        p.b->writeAll(c.raw, net::after(5s));
      } catch (const net::Error&) {
        // The reader gave up on a head too long.
      }
      p.b->finish();
    });
    try {
      http::Answer a = http::readAnswer(*p.a, net::after(5s), c.maxBody);
      EXPECT_EQ(c.wantError, "");
      EXPECT_EQ(a.status, c.wantStatus);
      EXPECT_EQ(a.body, c.wantBody);
      EXPECT_EQ(a.cut ? a.cut->what() : "", c.wantCut);
      if (a.cut) {
        EXPECT_EQ(a.cut->kind, net::Error::eof);
      }
    } catch (const http::AnswerError& e) {
      EXPECT_EQ(e.what(), c.wantError);
      EXPECT_EQ(e.kind, c.wantKind);
    }
    p.a->close();
    server.join();
  }
}

TEST(HttpAnswer, ASilentServerEndsAtTheDeadline) {
  Pair p;
  auto t0 = net::Clock::now();
  try {
    http::readAnswer(*p.a, net::after(50ms), 100);
    ADD_FAILURE();
  } catch (const net::Error& e) {
    EXPECT_EQ(e.kind, net::Error::timeout);
  }
  EXPECT_GE(net::Clock::now() - t0, 50ms);
  // Once the head is in, a stalled body ends the body only.
  Pair q;
  q.b->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsome", net::after(1s));
  http::Answer a = http::readAnswer(*q.a, net::after(50ms), 100);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "some");
  ASSERT_TRUE(a.cut);
  EXPECT_EQ(a.cut->kind, net::Error::timeout);
}

TEST(HttpResponse, Written) {
  EXPECT_EQ(http::response(405, "text/plain", "no\n", "Allow: POST\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\nAllow: POST\r\n\r\nno\n");
  EXPECT_EQ(http::reasonPhrase(599), "Error");
}

TEST(HttpResponse, AnswerAndCloseDrainsAndEnds) {
  // The peer still sends while the answer goes out; it gets the whole
  // answer, then the end of the stream.
  Pair p;
  std::thread peer([&] {
    p.b->writeAll(std::string(40000, 'x'), net::after(5s));
    std::string got;
    char buf[4096];
    for (std::size_t n; (n = p.b->read(buf, sizeof buf, net::after(5s))) > 0;) got.append(buf, n);
    EXPECT_EQ(got, http::response(408, "text/plain", "late\n"));
    p.b->close();
  });
  std::this_thread::sleep_for(10ms);
  auto t0 = net::Clock::now();
  EXPECT_TRUE(http::answerAndClose(*p.a, http::response(408, "text/plain", "late\n"), net::after(5s)));
  // The peer closed at once: no waiting out the drain's limit.
  EXPECT_LT(net::Clock::now() - t0, 900ms);
  EXPECT_TRUE(p.a->closed());
  peer.join();
  // A peer that never closes costs at most the drain's second.
  Pair q;
  t0 = net::Clock::now();
  EXPECT_TRUE(http::answerAndClose(*q.a, "x", net::after(5s)));
  EXPECT_LT(net::Clock::now() - t0, 3s);
  // An answer that cannot be written is reported.
  Pair r;
  r.b->close();
  r.b.reset();
  EXPECT_FALSE(http::answerAndClose(*r.a, std::string(1 << 20, 'y'), net::after(1s)));
}
