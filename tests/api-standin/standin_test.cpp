// The stand-in API front against a fake broker on a Unix socket in a
// temporary directory, with the agent's own client and a raw TLS client as
// its HTTPS peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/client.hpp"
#include "agent/tls.hpp"
#include "core/io/io.hpp"
#include "api-standin/http.hpp"
#include "api-standin/server.hpp"
#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using text::json;

namespace {

// A broker's socket served by the test: it records each request it reads to
// the half-close and answers with what `answer` gives (nullopt: it closes
// without a word).
class FakeBroker {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;
  FakeBroker(const std::string& path, Answer answer) : path_(path), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake broker: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        io::readUpTo(c, req, 1 << 24, io::after(10s));
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(req);
        }
        if (auto a = answer_(req)) io::writeAll(c, *a, io::after(10s));
        ::close(c);
      }
    });
  }
  ~FakeBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::string path_;
  Answer answer_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

const std::string envelope = "{\n  \"results\": {\n    \"agent\": [\n      {\n        \"name\": \"web1\",\n"
                             "        \"token\": \"T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm\"\n      }\n    ]\n  },\n  \"success\": true\n}\n";

// The front on a free loopback port, serving in a thread of its own.
class Front {
 public:
  Front(const testing_support::TempDir& tmp, std::chrono::milliseconds readTimeout = 5s)
      : id_(fakepanel::MakeCert("panel.test", 24h)) {
    standin_test::writeIdentity(tmp, id_);
    standin::Options o;
    o.listen = "127.0.0.1:0";
    o.cert = tmp.file("cert.pem");
    o.key = tmp.file("key.pem");
    o.brokerSocket = tmp.file("api.sock");
    o.readTimeout = readTimeout;
    o.brokerTimeout = 5s;
    server_ = std::make_unique<standin::Server>(o);
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~Front() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }
  const fakepanel::Identity& id() const { return id_; }
  agent::Config config() const { return {"https://127.0.0.1:" + std::to_string(port()), id_.fingerprint(), "", ""}; }

 private:
  fakepanel::Identity id_;
  std::unique_ptr<standin::Server> server_;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string head, body;
};

// Writes `raw` on a TLS connection and reads the answer to its end.
Reply exchange(int port, const std::string& raw, std::chrono::milliseconds pauseAfterWrite = 0ms) {
  auto ctx = agent::newClientContext();
  auto deadline = agent::Clock::now() + 10s;
  auto c = agent::dialTLS(ctx.get(), "127.0.0.1", std::to_string(port), "", deadline);
  std::string all;
  char buf[4096];
  try {
    c->writeAll(raw, deadline);
    if (pauseAfterWrite.count()) std::this_thread::sleep_for(pauseAfterWrite);
    for (std::size_t n; (n = c->read(buf, sizeof buf, deadline)) > 0;) all.append(buf, n);
  } catch (const net::Error&) {
  }
  Reply r;
  auto end = all.find("\r\n\r\n");
  r.head = all.substr(0, end);
  if (end != std::string::npos) r.body = all.substr(end + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(all.substr(9, 3));
  return r;
}

std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST /api HTTP/1.1\r\nHost: panel\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string standinBin() {
  const char* p = std::getenv("TAVRION_STANDIN_BIN");
  if (!p || !*p) throw std::runtime_error("TAVRION_STANDIN_BIN is not set: run the tests through ctest");
  return p;
}

}  // namespace

TEST(Standin, TheAgentsRequestReachesTheBrokerAsApiExec) {
  testing_support::TempDir tmp;
  FakeBroker broker(tmp.file("api.sock"), [](const std::string&) { return envelope; });
  Front front(tmp);

  // Enrolment carries no token; a report carries the server's.
  auto answer = agent::Call(agent::Clock::now() + 10s, front.config(), "", "enrol", {{"code", "C0DE"}});
  EXPECT_EQ(answer["results"]["agent"][0]["token"], "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
  agent::Call(agent::Clock::now() + 10s, front.config(), "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm", "report", {{"load1", 0.25}, {"cpu_count", 4}});

  auto reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json enrol = text::ParseJSONOrThrow(reqs[0]);
  EXPECT_EQ(enrol, text::ParseJSONOrThrow(R"({"args":["api","exec"],"ip":"127.0.0.1","actor":"","session":"",
                                  "stdin":)" + enrol["stdin"].dump() + "}"));
  EXPECT_EQ(text::ParseJSONOrThrow(enrol["stdin"].get<std::string>()),
            text::ParseJSONOrThrow(R"({"token":"","command":"agent","action":"enrol","args":[],"remote_ip":"127.0.0.1",
                            "data":{"code":"C0DE"}})"));
  json report = text::ParseJSONOrThrow(text::ParseJSONOrThrow(reqs[1])["stdin"].get<std::string>());
  EXPECT_EQ(report["token"], "T0KEN0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm");
  EXPECT_EQ(report["action"], "report");
  // Numbers keep their kind: a fraction stays one, a whole number stays whole.
  EXPECT_EQ(report["data"].dump(), R"({"cpu_count":4,"load1":0.25})");
}

TEST(Standin, TheEnvelopeIsAnsweredAsItCame) {
  testing_support::TempDir tmp;
  // A refusal of the broker is an answer like any other.
  const std::string refusal = "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"busy\",\n"
                              "    \"msg\": \"too many requests in flight\"\n  },\n  \"success\": false\n}\n";
  FakeBroker broker(tmp.file("api.sock"), [&](const std::string&) { return refusal; });
  Front front(tmp);
  auto r = exchange(front.port(), post(R"({"command":"agent","action":"report","args":[],"data":{}})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, refusal);
}

TEST(Standin, TheRecordPassesTheBodyThroughWhateverItsShape) {
  // Members of the wrong type go on as they are: `api exec` judges them.
  // Keys of the body that the record does not know are left behind; the
  // token and the address are the front's, never the body's.
  auto record = standin::apiRequest(
      "tok", R"({"command":7,"action":"x","args":"--a","data":[1.5,1e2,"é"],"token":"forged","remote_ip":"1.2.3.4",
                 "extra":true})",
      "::1");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, R"({"token":"tok","command":7,"action":"x","args":"--a","remote_ip":"::1","data":[1.5,100.0,"é"]})");
  // Nothing at all of the optional members: only what the front knows.
  EXPECT_EQ(*standin::apiRequest("", "{}", "127.0.0.1"), R"({"token":"","remote_ip":"127.0.0.1"})");
  for (const char* bad : {"", "[]", "\"x\"", "{", "{} {}", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(standin::apiRequest("", bad, "127.0.0.1")) << bad;
}

TEST(Standin, RefusalsOfTheFront) {
  testing_support::TempDir tmp;
  FakeBroker broker(tmp.file("api.sock"), [](const std::string&) { return envelope; });
  Front front(tmp);
  const std::string max(standin::maxBody - 2, ' ');
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"another path", "POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404},
      {"another method", "GET /api HTTP/1.1\r\n\r\n", 405},
      {"no length", "POST /api HTTP/1.1\r\n\r\n{}", 411},
      {"chunked", "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"too large, announced", "POST /api HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      // The body the front never reads is drained, so the answer is not
      // lost to a reset.
      {"too large, body sent", "POST /api HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'x'), 413},
      {"too large, many digits", "POST /api HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"length given twice", "POST /api HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"length not a number", "POST /api HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"token given twice", post("{}", "X-Api-Token: a\r\nX-Api-Token: b\r\n"), 400},
      {"not HTTP", "hello\r\n\r\n", 400},
      {"header without a colon", "POST /api HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"head too large", "POST /api HTTP/1.1\r\nX-Pad: " + std::string(standin::maxHead, 'a') + "\r\n\r\n", 431},
      {"body not JSON", post("not json"), 400},
      {"body not an object", post("[1]"), 400},
      {"body of the largest size", post("{" + max + "}"), 200},
      {"leading zeros in the length", "POST /api HTTP/1.1\r\nContent-Length: 0002\r\n\r\n{}", 200},
  };
  for (const auto& c : cases) {
    auto r = exchange(front.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (c.status == 405) {
      EXPECT_NE(r.head.find("\r\nAllow: POST"), std::string::npos) << r.head;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, envelope) << c.name;
    }
  }
  // Only the two accepted requests reached the broker.
  EXPECT_EQ(broker.requests().size(), 2u);
}

TEST(Standin, NoAnswerFromTheBrokerIs502) {
  testing_support::TempDir tmp;
  {
    // Nobody on the socket.
    Front front(tmp);
    EXPECT_EQ(exchange(front.port(), post("{}")).status, 502);
  }
  // The broker reads the request and closes without a word, as it does for
  // a peer it does not accept.
  FakeBroker broker(tmp.file("api.sock"), [](const std::string&) { return std::nullopt; });
  Front front(tmp);
  auto r = exchange(front.port(), post("{}"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(broker.requests().size(), 1u);
}

TEST(Standin, ASlowClientIsCutOffAtTheDeadline) {
  testing_support::TempDir tmp;
  FakeBroker broker(tmp.file("api.sock"), [](const std::string&) { return envelope; });
  // Long enough for the handshake on a loaded machine; the body never comes.
  Front front(tmp, 4000ms);
  // Half a body, then nothing: 408 once the deadline passes, and the broker
  // never hears of it.
  auto start = std::chrono::steady_clock::now();
  auto r = exchange(front.port(), "POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}");
  EXPECT_EQ(r.status, 408) << r.head;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(broker.requests().empty());
}

TEST(Standin, TheProgramSaysWhereItListens) {
  testing_support::TempDir tmp;
  auto id = fakepanel::MakeCert("panel.test", 24h);
  standin_test::writeIdentity(tmp, id);
  proc::Spec s;
  s.argv = {standinBin(), "--listen=127.0.0.1:0", "--cert=" + tmp.file("cert.pem"), "--key=" + tmp.file("key.pem")};
  s.timeout = 1s;
  auto r = proc::Run(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out.rfind("listening on 127.0.0.1:", 0), 0u) << r.out << r.err;
  // A key that does not belong to the certificate stops it at once.
  testing_support::TempDir otherDir;
  standin_test::writeIdentity(otherDir, fakepanel::MakeCert("other.test", 24h));
  s.argv[3] = "--key=" + otherDir.file("key.pem");
  r = proc::Run(s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("tavrion-api-standin: certificate ", 0), 0u) << r.err;
}
