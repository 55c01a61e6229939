#include "core/net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

void interrupted(int) {}

// A loopback listener, its stop pipe and the loop in a thread of its own,
// recording what the loop logs, accepts and how it ends.
struct Loop {
  int l = -1;
  int stop[2] = {-1, -1};
  sockaddr_in addr{};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logged;
  int accepted = 0;
  bool ended = false;
  std::string failure;
  std::thread thread;

  Loop() {
    l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  void start() {
    thread = std::thread([this] {
      try {
        net::AcceptLoop(
            l, stop[0], "test",
            [this](const std::string& line) {
              std::lock_guard<std::mutex> g(mu);
              logged.push_back(line);
              cv.notify_all();
            },
            [this](int fd) {
              ::close(fd);
              std::lock_guard<std::mutex> g(mu);
              ++accepted;
              cv.notify_all();
            });
      } catch (const std::runtime_error& e) {
        std::lock_guard<std::mutex> g(mu);
        failure = e.what();
      }
      std::lock_guard<std::mutex> g(mu);
      ended = true;
      cv.notify_all();
    });
  }
  template <class P>
  bool waitFor(P p, std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, d, p);
  }
  int dial() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    return c;
  }
  void requestStop() { (void)!::write(stop[1], "x", 1); }
  ~Loop() {
    requestStop();
    if (thread.joinable()) thread.join();
    if (l >= 0) ::close(l);
    ::close(stop[0]);
    ::close(stop[1]);
  }
};

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST(AcceptLoop, StopEndsItWithoutAFailure) {
  Loop loop;
  loop.start();
  int c = loop.dial();
  ASSERT_TRUE(loop.waitFor([&] { return loop.accepted == 1; }));
  loop.requestStop();
  ASSERT_TRUE(loop.waitFor([&] { return loop.ended; }));
  EXPECT_EQ(loop.failure, "");
  EXPECT_TRUE(loop.logged.empty());
  ::close(c);
}

TEST(AcceptLoop, InterruptionsAreSkipped) {
  struct sigaction sa {};
  sa.sa_handler = interrupted;  // no SA_RESTART: the wait sees EINTR
  struct sigaction old {};
  ::sigaction(SIGUSR1, &sa, &old);
  Loop loop;
  loop.start();
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(loop.thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  int c = loop.dial();
  EXPECT_TRUE(loop.waitFor([&] { return loop.accepted == 1; }));
  EXPECT_FALSE(loop.ended);
  EXPECT_TRUE(loop.logged.empty());
  ::close(c);
  loop.requestStop();
  loop.thread.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsLoggedAndWaitedOut) {
  Loop loop;
  // The client's descriptor exists before the limit falls; the loop's
  // accept then has none left.
  int c = loop.dial();
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // The count includes the directory's own descriptor: the limit leaves none free.
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() - 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Holes below the limit are filled too.
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  loop.start();
  bool logged = loop.waitFor([&] { return !loop.logged.empty(); });
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(loop.waitFor([&] { return loop.accepted == 1; }));
  EXPECT_FALSE(loop.ended);
  std::lock_guard<std::mutex> g(loop.mu);
  EXPECT_EQ(loop.logged[0], "test accept: Too many open files; waiting for connections to end");
  ::close(c);
}

TEST(AcceptLoop, AListenerThatFailsEndsItWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> breakIt;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"shut down", [](Loop& l) { ::shutdown(l.l, SHUT_RDWR); }, "test: the listener failed"},
           {"never listening",
            [](Loop& l) {
              ::close(l.l);
              l.l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            },
            "test: the listener failed"},
       }) {
    SCOPED_TRACE(c.name);
    Loop loop;
    c.breakIt(loop);
    loop.start();
    ASSERT_TRUE(loop.waitFor([&] { return loop.ended; }, 5s));
    EXPECT_EQ(loop.failure, c.want);
  }
}
