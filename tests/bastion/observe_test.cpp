// The observer's view: token, start message, backlog, live output, resize,
// the end, a slow observer dropped while others keep their stream, the
// view's time limit and an observer that goes away.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bastion/observe.hpp"
#include "fake_backend.hpp"

using namespace bastion;
using namespace std::chrono_literals;

namespace {

class Tokens : public bastion_test::FakeBackend {
 public:
  std::set<std::string> unspent{"t1", "t2", "t3"};
  std::string session = "s1";
  ObserveGrant ObserveConsume(const std::string& token, const std::string&) override {
    std::lock_guard l(mu);
    if (!unspent.erase(token)) return {"", "", "invalid_token"};
    return {"root", session, ""};
  }
};

// Records what the view sends; `hold` makes writes block, like a browser
// that stopped reading.
class Conn : public ViewConn {
 public:
  bool SendText(const std::string& j) override { return put("T" + j); }
  bool SendBinary(std::string_view b) override { return put("B" + std::string(b)); }
  bool Ping() override {
    ++pings;
    return true;
  }
  void StartReader(std::function<void()> g) override {
    std::lock_guard l(mu);
    gone = std::move(g);
  }
  void Close(uint16_t code, const std::string& reason) override { put("C" + std::to_string(code) + " " + reason); }
  bool put(std::string m) {
    std::unique_lock l(mu);
    ++attempts;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    msgs.push_back(std::move(m));
    cv.notify_all();
    return true;
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  void waitFor(std::size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return msgs.size() >= n; })) << msgs.size();
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return msgs;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> msgs;
  std::function<void()> gone;
  bool hold = false;
  std::size_t attempts = 0;
  std::atomic<int> pings{0};
};

struct Fixture {
  Tokens backend;
  LiveRegistry live;
  std::vector<std::string> logs;
  std::mutex logMu;
  ObserveDeps deps{backend, live,
                   [this](const std::string& l) {
                     std::lock_guard g(logMu);
                     logs.push_back(l);
                   },
                   nullptr, {}};
};

}  // namespace

TEST(Observe, BacklogLiveOutputResizeAndEnd) {
  Fixture f;
  auto s = f.live.registerLive("s1", "alice", "web1", 80, 24);
  std::string out(100 * 1024, 'a');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char('a' + i % 26);
  s->publish(out);
  s->resize(132, 50);

  Conn c;
  std::thread t([&] { observe(f.deps, c, "t1", "10.0.0.1"); });
  c.waitFor(2);
  s->publish("live");
  s->resize(100, 30);
  f.live.unregisterLive(s);
  t.join();
  auto m = c.all();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], R"(T{"operator":"alice","server":"web1","size":{"cols":132,"rows":50}})");
  EXPECT_EQ(m[1], "B" + out.substr(out.size() - 65536));
  EXPECT_EQ(m[2], "Blive");
  EXPECT_EQ(m[3], R"(T{"size":{"cols":100,"rows":30}})");
  EXPECT_EQ(m[4], R"(T{"exit":0})");
  EXPECT_EQ(f.logs.back(), "root watches session s1 (alice@web1)");

  // Spent, and the session is no longer live.
  Conn again;
  observe(f.deps, again, "t1", "10.0.0.1");
  EXPECT_EQ(again.all(), std::vector<std::string>{R"(T{"error":"denied"})"});
  EXPECT_EQ(f.logs.back(), "observation refused from 10.0.0.1");
  Conn late;
  observe(f.deps, late, "t2", "10.0.0.1");
  EXPECT_EQ(late.all(), std::vector<std::string>{R"(T{"error":"not_live"})"});
}

TEST(Observe, SlowObserverIsDroppedOthersGoOn) {
  Fixture f;
  auto s = f.live.registerLive("s1", "alice", "web1", 80, 24);
  Conn slow, quick;
  slow.hold = true;  // the start message itself blocks
  std::thread ts([&] { observe(f.deps, slow, "t1", "a"); });
  std::thread tq([&] { observe(f.deps, quick, "t2", "b"); });
  quick.waitFor(1);
  {
    // The slow view is subscribed once its start message waits on the
    // held connection.
    std::unique_lock l(slow.mu);
    ASSERT_TRUE(slow.cv.wait_for(l, 5s, [&] { return slow.attempts > 0; }));
  }
  // Output between resizes is events apart; paced so that the quick view
  // keeps up while the slow one's queue fills.
  for (int i = 0; i < 150; ++i) {
    s->publish("x" + std::to_string(i));
    s->resize(uint16_t(80 + i), 24);
    quick.waitFor(std::size_t(2 * i) + 3);
  }
  slow.release();
  ts.join();
  auto m = slow.all();
  ASSERT_EQ(m.size(), 1u + 256u + 1u);  // start, the queue it held, the close
  EXPECT_EQ(m[255], "Bx127");
  EXPECT_EQ(m[256], R"(T{"size":{"cols":207,"rows":24}})");
  // Closed as a view that fell behind, not as one whose session ended.
  EXPECT_EQ(m.back(), "C4000 fell behind the session's output");

  // Output that waits for a view is sent as it was published, in messages
  // of at most 64 KiB however many pieces it came in.
  quick.hold = true;
  s->publish("first");
  {
    std::unique_lock l(quick.mu);
    ASSERT_TRUE(quick.cv.wait_for(l, 5s, [&] { return quick.attempts == 302; }));
  }
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    std::string piece(1000, char('a' + i % 26));
    burst += piece;
    s->publish(piece);
  }
  quick.release();
  quick.waitFor(304);
  auto q = quick.all();
  EXPECT_EQ(q[301], "Bfirst");
  EXPECT_EQ(q[302], "B" + burst.substr(0, 65536));
  EXPECT_EQ(q[303], "B" + burst.substr(65536));
  f.live.unregisterLive(s);
  tq.join();
  EXPECT_EQ(quick.all().size(), 305u);
  EXPECT_EQ(quick.all().back(), R"(T{"exit":0})");
}

TEST(Observe, ViewLimitPingsAndAnObserverThatGoes) {
  Fixture f;
  f.deps.times = {10ms, 80ms};
  auto s = f.live.registerLive("s1", "alice", "web1", 80, 24);
  Conn c;
  observe(f.deps, c, "t1", "a");
  EXPECT_EQ(c.all().back(), R"(T{"exit":0})");
  EXPECT_GE(c.pings.load(), 3);

  f.deps.times = {30s, 30min};
  Conn g;
  std::thread t([&] { observe(f.deps, g, "t2", "a"); });
  g.waitFor(1);
  g.gone();
  t.join();
  EXPECT_EQ(g.all().size(), 1u);  // the start message, nothing after the observer left
  s->publish("still running");
  f.live.unregisterLive(s);
}
