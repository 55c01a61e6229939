// The tunnel hub against agents dialled with the tunnel's own client side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "bastion/daemon.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "fake_backend.hpp"
#include "support.hpp"
#include "test_util.hpp"
#include "tunnel/dial.hpp"

using namespace std::chrono_literals;

using bastion_test::eventually;
using bastion_test::readAll;

namespace {

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.agents["token-web1"] = "web1";
    backend.agents["token-db1"] = "db1";
    cert = bastion::LoadOrCreateTunnelCert(tmp.path());
    srv.backend = &backend;
    srv.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    listener = std::make_unique<bastion::TunnelListener>(srv, cert);
    hub = srv.hub;
    hub->times.refusalPause = 50ms;
    hub->times.silence = 500ms;
    fd = bastion::listenTCP("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    stop = ::eventfd(0, EFD_CLOEXEC);
    serving = std::thread([this] { listener->Serve(fd, stop); });
  }
  void TearDown() override {
    uint64_t one = 1;
    ssize_t n = ::write(stop, &one, sizeof one);
    (void)n;
    serving.join();
    ::close(fd);
    ::close(stop);
    // The hub's connection threads end with their peers, before the hub
    // itself goes.
    for (int i = 0; i < 1000 && hub->total() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::unique_ptr<tunnel::Stream> dial() { return tunnel::Dial(addr, cert.fingerprint, 5s); }

  // Dials and says hello; the reply line, or "" when the hub closed.
  std::string hello(tunnel::Stream& s, const std::string& kind, const std::string& token,
                    const std::string& session = "") {
    tunnel::WriteLine(s, tunnel::EncodeHello({kind, token, session}), tunnel::after(5s));
    try {
      return tunnel::ReadLine(s, tunnel::after(5s));
    } catch (const tunnel::Error&) {
      return "";
    }
  }

  bool logged(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (auto& l : logs)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  testing_support::TempDir tmp;
  bastion_test::FakeBackend backend;
  bastion::TunnelCert cert;
  bastion::Server srv;
  std::unique_ptr<bastion::TunnelListener> listener;
  bastion::Hub* hub = nullptr;
  int fd = -1, stop = -1;
  std::string addr;
  std::thread serving;
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace

TEST_F(HubTest, HellosAndRefusals) {
  auto s = dial();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(hello(*s, "control", "wrong-token"), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  s = dial();
  EXPECT_EQ(hello(*s, "ping", "token-web1"), "");  // closed without an answer
  s = dial();
  EXPECT_EQ(hello(*s, "session", "token-web1", "0123456789abcdef0123456789abcdef"),
            R"({"ok":false,"error":"no such session"})");
  s = dial();
  tunnel::WriteLine(*s, "not json", tunnel::after(5s));
  EXPECT_THROW(tunnel::ReadLine(*s, tunnel::after(5s)), tunnel::Error);
  EXPECT_THROW(hub->open("web1", {}, 1s), bastion::HubError);
  try {
    hub->open("web1", {}, 1s);
  } catch (const bastion::HubError& e) {
    EXPECT_STREQ(e.what(), "the server's agent is not connected to the bastion");
  }
}

TEST_F(HubTest, OpenHandsOverTheSessionConnection) {
  auto control = dial();
  EXPECT_EQ(hello(*control, "control", "token-web1"), R"({"ok":true,"server":"web1"})");
  ASSERT_TRUE(eventually([&] { return hub->connected("web1"); }));
  EXPECT_TRUE(logged("agent of web1 connected"));

  tunnel::Open req;
  req.cols = 80;
  req.rows = 24;
  req.term = "xterm";
  auto waiting = std::async(std::launch::async, [&] { return hub->open("web1", req, 10s); });
  auto line = tunnel::ParseOpen(tunnel::ReadLine(*control, tunnel::after(5s)));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->open.size(), 32u);
  EXPECT_EQ(line->open.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(line->cols, 80);
  EXPECT_EQ(line->term, "xterm");
  EXPECT_EQ(line->kind, "");
  // Another server's agent cannot take it.
  auto foreign = dial();
  EXPECT_EQ(hello(*foreign, "session", "token-db1", line->open), R"({"ok":false,"error":"no such session"})");
  auto mine = dial();
  EXPECT_EQ(hello(*mine, "session", "token-web1", line->open), R"({"ok":true,"server":"web1"})");
  auto got = waiting.get();
  ASSERT_TRUE(got);
  // Bytes flow between the two ends, framed.
  tunnel::Conn a(*got), b(*mine);
  a.WriteFrame(tunnel::FrameData, "to the agent");
  EXPECT_EQ(b.ReadFrame(tunnel::after(5s)).payload, "to the agent");
  // Session connections give their slots back once handed over.
  EXPECT_TRUE(eventually([&] { return hub->total() == 1; }));

  // A second control of the same server replaces the first.
  auto second = dial();
  EXPECT_EQ(hello(*second, "control", "token-web1"), R"({"ok":true,"server":"web1"})");
  char c;
  bool closed = false;
  try {
    closed = control->read(&c, 1, tunnel::after(5s)) == 0;
  } catch (const tunnel::Error&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(hub->connected("web1"));
  // Silent for longer than the limit: dropped, with its log line.
  EXPECT_TRUE(eventually([&] { return !hub->connected("web1"); }));
  EXPECT_TRUE(logged("agent of web1 disconnected: "));
}

TEST_F(HubTest, AnOpenThatIsNotAnsweredGivesUp) {
  auto control = dial();
  ASSERT_EQ(hello(*control, "control", "token-web1"), R"({"ok":true,"server":"web1"})");
  ASSERT_TRUE(eventually([&] { return hub->connected("web1"); }));
  auto t0 = std::chrono::steady_clock::now();
  std::string err;
  std::thread keep([&] {
    // Keep the control alive meanwhile.
    for (int i = 0; i < 5; ++i) {
      tunnel::WriteLine(*control, tunnel::PingLine, tunnel::after(5s));
      std::this_thread::sleep_for(100ms);
    }
  });
  try {
    hub->open("web1", {}, 300ms);
  } catch (const bastion::HubError& e) {
    err = e.what();
  }
  keep.join();
  EXPECT_EQ(err, "the server did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto line = tunnel::ParseOpen(tunnel::ReadLine(*control, tunnel::after(5s)));
  ASSERT_TRUE(line);
  auto late = dial();
  EXPECT_EQ(hello(*late, "session", "token-web1", line->open), R"({"ok":false,"error":"no such session"})");
}

TEST_F(HubTest, ThirtyTwoConnectionsPerAddress) {
  hub->times.handshake = 5s;
  auto raw = [&](const char* from, long waitMs = 3000) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &me.sin_addr);
    ::bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  };
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(raw("127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return hub->total() == 32; }));
  int extra = raw("127.0.0.1");
  char b;
  EXPECT_EQ(::read(extra, &b, 1), 0);  // closed at once, nothing written
  ::close(extra);
  int other = raw("127.0.0.2", 300);  // another address is still taken in
  EXPECT_EQ(::read(other, &b, 1), -1);
  ::close(other);
  for (int c : held) ::close(c);
  EXPECT_TRUE(eventually([&] { return hub->total() == 0; }));
}

namespace {

// A front end whose output the test reads back.
class FakeTerminal : public bastion::Terminal {
 public:
  std::size_t Read(char*, std::size_t) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closed; });
    return 0;
  }
  bool Write(std::string_view b) override {
    std::lock_guard l(mu);
    out.append(b);
    return true;
  }
  bool WriteStderr(std::string_view b) override {
    std::lock_guard l(mu);
    err.append(b);
    return true;
  }
  void ExitStatus(uint32_t code) override {
    std::lock_guard l(mu);
    codes.push_back(code);
  }
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::string out, err;
  std::vector<uint32_t> codes;
};

}  // namespace

TEST_F(HubTest, TheEngineRelaysFiltersAndEndsOnce) {
  backend.agents["token-dev"] = "cam.acme";
  srv.RecordDir = tmp.path();
  srv.ReauthEvery = std::chrono::milliseconds(50);
  auto control = dial();
  ASSERT_EQ(hello(*control, "control", "token-dev"), R"({"ok":true,"server":"cam.acme"})");
  ASSERT_TRUE(eventually([&] { return hub->connected("cam.acme"); }));

  struct Run {
    std::function<void(tunnel::Conn&, bastion::ResizeQueue&)> agent;
    std::string reason;
    std::vector<uint32_t> codes;
  };
  std::vector<Run> runs = {
      {[](tunnel::Conn& c, bastion::ResizeQueue& rq) {
         rq.offer(132, 43);
         auto f = c.ReadFrame(tunnel::after(5s));
         EXPECT_EQ(f.type, 'R');
         EXPECT_EQ(f.payload, std::string("\x00\x84\x00\x2b", 4));
         c.WriteFrame('D', "a\x1b]0;title\x07" "b\x1b");
         c.WriteFrame('D', "[1m");
         c.WriteFrame('Q', "ignored");
         c.WriteFrame('X', std::string("\x00\x02", 2));
       },
       "exited",
       {0xFFFFFFFFu}},
      {[](tunnel::Conn& c, bastion::ResizeQueue&) {
         c.WriteFrame('E', "no \x1b[2Jshell\x7f here");
         c.WriteFrame('X', std::string("\x00\x00\x00\x01", 4));
       },
       "agent_error",
       {1}},
      // A tunnel that breaks is no success for the client.
      {[](tunnel::Conn& c, bastion::ResizeQueue&) { c.WriteFrame('D', "partial"); }, "tunnel_closed", {1}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    FakeTerminal term;
    auto rq = std::make_shared<bastion::ResizeQueue>();
    std::thread session([&] {
      bastion::runShell(srv, term, {"alice", "cam.acme", "192.0.2.1", ""}, "web", {"xterm;x", 0, 1000}, rq);
    });
    auto open = tunnel::ParseOpen(tunnel::ReadLine(*control, tunnel::after(5s)));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->cols, 24);
    EXPECT_EQ(open->rows, 500);
    EXPECT_EQ(open->term, "xterm");
    auto s = dial();
    ASSERT_EQ(hello(*s, "session", "token-dev", open->open), R"({"ok":true,"server":"cam.acme"})");
    {
      tunnel::Conn c(*s);
      runs[i].agent(c, *rq);
      s->close();
    }
    session.join();
    ASSERT_TRUE(backend.waitEnded(i + 1));
    EXPECT_EQ(backend.ended[i].reason, runs[i].reason);
    EXPECT_EQ(term.codes, runs[i].codes);
    EXPECT_TRUE(term.closed);
    EXPECT_EQ(term.out.rfind("Connected to cam.acme as alice. Session recorded.\r\n", 0), 0u) << term.out;
    if (i == 0) {
      EXPECT_NE(term.out.find("ab\x1b[1m"), std::string::npos) << term.out;
      EXPECT_EQ(term.out.find("title"), std::string::npos);
      std::ifstream cast(tmp.file(backend.ended[0].id + ".cast"));
      std::stringstream ss;
      ss << cast.rdbuf();
      EXPECT_NE(ss.str().find("title"), std::string::npos);  // the recording keeps what was sent
      EXPECT_NE(ss.str().find("\"TERM\":\"xterm;x\""), std::string::npos);
      EXPECT_EQ(backend.ended[0].bytes, 16);
    }
    if (i == 1) {
      EXPECT_EQ(term.err, "\r\nno [2Jshell here\r\n");
    }
  }
}

TEST_F(HubTest, RecheckToleratesDoubtNotRefusal) {
  bastion::Caller c{"alice", "web1", "192.0.2.1", "SHA256:k"};
  backend.keys["SHA256:k"] = "alice";
  int unsure = 0;
  for (const char* doubt : {"unavailable", "busy", "connection_failed"}) {
    backend.authorizeAnswer = doubt;
    unsure = 0;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bastion::recheck(srv, c, unsure), "") << doubt << i;
    EXPECT_EQ(bastion::recheck(srv, c, unsure), doubt);
  }
  // One clear answer in between starts the count again.
  unsure = 0;
  backend.authorizeAnswer = "unavailable";
  for (int i = 0; i < 9; ++i) bastion::recheck(srv, c, unsure);
  backend.authorizeAnswer = "";
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "");
  EXPECT_EQ(unsure, 0);
  backend.authorizeAnswer = "out_of_scope";
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "out_of_scope");
  backend.authorizeAnswer = "";
  backend.keys.erase("SHA256:k");
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "key_revoked");
  // The operator withdrawn between the two questions: the key no longer
  // resolves, and the reason is the operator's.
  backend.keys["SHA256:k"] = "alice";
  backend.onLookupKey = [&] {
    backend.authorizeAnswer = "operator_disabled";
    backend.keys.erase("SHA256:k");
  };
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "operator_disabled");
  backend.onLookupKey = nullptr;
  backend.authorizeAnswer = "";
  bastion::Caller web{"alice", "web1", "192.0.2.1", ""};
  EXPECT_EQ(bastion::recheck(srv, web, unsure), "");  // no key to look at
}
