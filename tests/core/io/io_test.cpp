#include "core/io/io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support.hpp"

using namespace std::chrono_literals;

namespace {

struct FdPair {
  int a = -1, b = -1;
  FdPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~FdPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void closeB() {
    ::close(b);
    b = -1;
  }
};

// Reads `fd` to its end in small, slow pieces, so the writer meets short
// writes and full buffers.
std::string slowReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() % 65536 < 4096) std::this_thread::sleep_for(1ms);
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void onSignal(int) {}

}  // namespace

TEST(IoDeadline, TimeLeft) {
  EXPECT_EQ(io::pollTimeout(io::Forever), -1);
  EXPECT_EQ(io::pollTimeout(io::Clock::now() - 1s), 0);
  // A deadline a fraction of a millisecond away still waits one. A loaded
  // machine may stop this thread past such a deadline before it is read:
  // only a sample taken while the deadline was still ahead counts.
  bool sampled = false;
  for (int i = 0; i < 100 && !sampled; i++) {
    io::Deadline soon = io::Clock::now() + 300us;
    int t = io::pollTimeout(soon);
    if (io::Clock::now() >= soon) continue;
    EXPECT_EQ(t, 1);
    sampled = true;
  }
  EXPECT_TRUE(sampled);
  int left = io::pollTimeout(io::after(2s));
  EXPECT_GT(left, 1900);
  EXPECT_LE(left, 2000);
  EXPECT_EQ(io::msUntil(io::Clock::now() - 5s), 0);
  EXPECT_GT(io::msUntil(io::after(1s)), 900);
}

TEST(IoWriteAll, Cases) {
  const std::string big = pattern(4 << 20);
  struct Case {
    const char* name;
    bool pipe;          // a pipe, not a socket
    bool readerGone;    // the other end is closed before the write
    bool nobodyReads;   // the other end stays open and unread
    io::Status want;
  };
  for (const Case& c : std::vector<Case>{
           {"socket, short writes", false, false, false, io::Status::ok},
           {"pipe, short writes", true, false, false, io::Status::ok},
           {"socket, peer gone", false, true, false, io::Status::gone},
           {"pipe, reader gone", true, true, false, io::Status::gone},
           {"socket, deadline passes", false, false, true, io::Status::timeout},
       }) {
    SCOPED_TRACE(c.name);
    int w, r;
    FdPair sp;
    int p[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      r = p[0];
      w = p[1];
    } else {
      int small = 4096;
      ::setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      w = sp.a;
      r = sp.b;
    }
    std::string got;
    std::thread reader;
    if (c.readerGone) {
      if (c.pipe) {
        ::close(p[0]);
        p[0] = -1;
      } else {
        sp.closeB();
      }
    } else if (!c.nobodyReads) {
      reader = std::thread([&] { got = slowReadAll(r); });
    }
    // Without MSG_NOSIGNAL a write to a gone socket would end the program;
    // a pipe cannot say so, and the programs ignore SIGPIPE for it.
    signal(SIGPIPE, c.pipe ? SIG_IGN : SIG_DFL);
    auto t0 = io::Clock::now();
    io::Status st = io::writeAll(w, big, c.nobodyReads ? io::after(100ms) : io::after(20s));
    EXPECT_EQ(st, c.want);
    if (c.nobodyReads) {
      EXPECT_GE(io::Clock::now() - t0, 100ms);
      EXPECT_LT(io::Clock::now() - t0, 5s);
    }
    if (c.pipe) {
      ::close(p[1]);
    } else {
      ::shutdown(sp.a, SHUT_WR);
    }
    if (reader.joinable()) reader.join();
    if (c.want == io::Status::ok) {
      EXPECT_TRUE(got == big);
    }
    if (p[0] >= 0) ::close(p[0]);
  }
  signal(SIGPIPE, SIG_DFL);
}

TEST(IoWriteAll, SurvivesInterruptions) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: poll and send see EINTR
  struct sigaction old {};
  ::sigaction(SIGUSR1, &sa, &old);
  FdPair sp;
  int small = 4096;
  ::setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big = pattern(2 << 20);
  std::string got;
  std::thread reader([&] { got = slowReadAll(sp.b); });
  std::atomic<bool> done{false};
  pthread_t self = ::pthread_self();
  std::thread kicker([&] {
    while (!done) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(200us);
    }
  });
  EXPECT_EQ(io::writeAll(sp.a, big, io::after(20s)), io::Status::ok);
  done = true;
  kicker.join();
  ::shutdown(sp.a, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == big);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(IoReadUpTo, Cases) {
  struct Case {
    const char* name;
    std::string sent;
    bool endIt;        // the writer ends the stream after `sent`
    bool resetIt;      // the writer goes with input of its own unread
    std::size_t limit;
    io::Status want;
    std::string wantRead;
  };
  for (const Case& c : std::vector<Case>{
           {"to the end", "hello", true, false, 100, io::Status::ok, "hello"},
           {"nothing", "", true, false, 100, io::Status::ok, ""},
           {"exactly the limit", "12345", true, false, 5, io::Status::ok, "12345"},
           {"one past the limit", "123456", true, false, 5, io::Status::tooLarge, "123456"},
           {"deadline passes", "partial", false, false, 100, io::Status::timeout, "partial"},
           {"peer reset", "", false, true, 100, io::Status::gone, ""},
       }) {
    SCOPED_TRACE(c.name);
    FdPair sp;
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(sp.b, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.endIt) ::shutdown(sp.b, SHUT_WR);
    if (c.resetIt) {
      // Unread input at the close resets the connection.
      ASSERT_EQ(::write(sp.a, "x", 1), 1);
      sp.closeB();
    }
    std::string into;
    EXPECT_EQ(io::readUpTo(sp.a, into, c.limit, io::after(100ms)), c.want);
    EXPECT_EQ(into, c.wantRead);
  }
}

TEST(IoReadSome, WaitsForDataAndEnd) {
  FdPair sp;
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    (void)!::write(sp.b, "late", 4);
    ::shutdown(sp.b, SHUT_WR);
  });
  char buf[16];
  long n = io::readSome(sp.a, buf, sizeof buf, io::after(10s));
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  EXPECT_EQ(io::readSome(sp.a, buf, sizeof buf, io::after(10s)), 0);
  writer.join();
  errno = 0;
  FdPair quiet;
  EXPECT_EQ(io::readSome(quiet.a, buf, sizeof buf, io::after(20ms)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// The server answers without reading what the client sent. A plain close
// with that input unread sends a reset, and the client's kernel drops the
// answer it had not read yet; the draining close lets it arrive whole.
TEST(IoCloseDraining, TheAnswerSurvivesUnreadInput) {
  auto [l, a] = testing_support::ListenOnLoopback();
  const std::string answer = "HTTP/1.1 408 Request Timeout\r\n\r\n" + pattern(200000);
  for (int round = 0; round < 5; ++round) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    const std::string junk(100000, 'j');
    ASSERT_EQ(io::writeAll(c, junk, io::after(5s)), io::Status::ok);
    std::thread server([&] {
      EXPECT_EQ(io::writeAll(s, answer, io::after(5s)), io::Status::ok);
      io::closeDraining(s, 1 << 20, io::after(2s));
    });
    // The client reads only once the server is done writing.
    std::this_thread::sleep_for(20ms);
    std::string got;
    EXPECT_EQ(io::readUpTo(c, got, 1 << 20, io::after(5s)), io::Status::ok);
    EXPECT_TRUE(got == answer) << got.size();
    ::close(c);
    server.join();
  }
  ::close(l);
}
