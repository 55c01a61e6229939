#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "agent/client.hpp"
#include "fake_panel.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using agent::Clock;
using fakepanel::Reply;
using fakepanel::Request;

namespace {

using fakepanel::upperWithColons;

agent::Config configFor(int port, std::string fingerprint, std::string pin, std::string host = "127.0.0.1") {
  return {"https://" + host + ":" + std::to_string(port), std::move(fingerprint), std::move(pin), std::string(64, 'k')};
}

// The error text of a call, or "" when it succeeded.
std::string callError(const agent::Config& c, const std::string& token = std::string(64, 'k'),
                      agent::Deadline deadline = Clock::now() + 10s) {
  try {
    agent::Call(deadline, c, token, "report", {{"load1", 1}});
    return "";
  } catch (const agent::Error& e) {
    return e.what();
  }
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(Pinning, TheCheckDecidesInsideTheHandshake) {
  auto id = fakepanel::MakeCert("panel.test", 24h * 30);
  auto other = fakepanel::MakeCert("other.test", 24h * 30);
  // The same key in a renewed certificate.
  auto renewed = fakepanel::MakeCert("panel.test", 24h * 90, nullptr, id.key);
  struct Case {
    const char* name;
    const fakepanel::Identity& served;
    std::string fingerprint, pin;
    std::string error;  // part of the error text; "" for success
  } cases[] = {
      {"fingerprint matches", id, id.fingerprint(), "", ""},
      {"fingerprint with colons and capitals", id, upperWithColons(id.fingerprint()), "", ""},
      {"fingerprint of another certificate", id, other.fingerprint(), "",
       "the certificate of Tavrion does not match the pinned fingerprint"},
      {"pin matches", id, "", id.pin(), ""},
      {"pin matches, fingerprint wrong", id, other.fingerprint(), id.pin(), ""},
      {"pin survives a renewal", renewed, id.fingerprint(), id.pin(), ""},
      {"pin wrong, fingerprint right", id, id.fingerprint(), other.pin(),
       "the public key of Tavrion does not match the pin"},
      {"pin compared case-sensitively", id, "", [&] {
         std::string p = id.pin();
         std::transform(p.begin(), p.end(), p.begin(), [](unsigned char ch) { return std::tolower(ch); });
         return p;
       }(), "the public key of Tavrion does not match the pin"},
      {"neither: a self-signed certificate is refused", id, "", "", "certificate verify failed"},
      {"a fingerprint of colons only counts as none", id, ":::", "", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakepanel::Server panel(c.served, [](const Request&) { return fakepanel::Answer(200, fakepanel::Success("{\"name\":\"s\"}")); });
    std::string err = callError(configFor(panel.port(), c.fingerprint, c.pin));
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(panel.requests().size(), 1u);
    } else {
      EXPECT_TRUE(contains(err, c.error)) << err;
      // Refused in the handshake: not a byte of the request, nor the token,
      // reached the peer.
      EXPECT_TRUE(panel.requests().empty());
    }
  }
}

// Without pins the usual check applies: a trusted authority and the host of
// the address. The trusted list is the one OpenSSL is pointed at.
TEST(Pinning, UsualVerificationWithoutPins) {
  testing_support::TempDir dir;
  auto ca = fakepanel::MakeCert("Test CA", 24h * 365);
  dir.write("ca.pem", ca.pem());
  ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
  auto localhost = fakepanel::MakeCert("localhost", 24h, &ca);
  auto elsewhere = fakepanel::MakeCert("elsewhere.test", 24h, &ca);
  auto answer = [](const Request&) { return fakepanel::Answer(200, fakepanel::Success("{}")); };
  fakepanel::Server good(localhost, answer), wrongName(elsewhere, answer);
  EXPECT_EQ(callError(configFor(good.port(), "", "", "localhost")), "");
  EXPECT_TRUE(contains(callError(configFor(good.port(), "", "", "127.0.0.1")), "certificate verify failed"));
  EXPECT_TRUE(contains(callError(configFor(wrongName.port(), "", "", "localhost")), "certificate verify failed"));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(good.requests().size(), 1u);
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST(Call, RequestShape) {
  auto id = fakepanel::MakeCert("panel.test", 24h);
  fakepanel::Server panel(id, [](const Request&) { return fakepanel::Answer(200, fakepanel::Success("{\"name\":\"s\"}")); });
  auto c = configFor(panel.port(), id.fingerprint(), "");
  c.url += "//";  // trailing slashes are dropped before "/api"
  const std::string token = "tok123" + std::string(58, 'x');
  auto answer = agent::Call(Clock::now() + 10s, c, token, "result", {{"id", "a1"}, {"ok", true}});
  EXPECT_EQ(answer["results"]["agent"][0]["name"], "s");
  agent::Call(Clock::now() + 10s, c, "", "enrol", {{"code", "c<&>"}});
  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["x-api-token"], token);
  EXPECT_EQ(reqs[0].body, R"({"action":"result","args":[],"command":"agent","data":{"id":"a1","ok":true}})");
  EXPECT_EQ(reqs[1].headers.count("x-api-token"), 0u);
  EXPECT_EQ(reqs[1].body, R"({"action":"enrol","args":[],"command":"agent","data":{"code":"c\u003c\u0026\u003e"}})");
}

TEST(Call, AnswersThatAreNotAcceptedKeepTheirMessage) {
  auto id = fakepanel::MakeCert("panel.test", 24h);
  const std::string big = "{\"success\":true,\"pad\":\"" + std::string(agent::maxAnswer, 'x') + "\"}";
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"an HTML error page", fakepanel::Answer(502, "<html><body>Bad Gateway</body></html>"), "unreadable answer (HTTP 502)"},
      {"a redirect is not followed", fakepanel::Raw("HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n"),
       "unreadable answer (HTTP 302)"},
      {"an answer over 1 MiB is cut and does not decode", fakepanel::Answer(200, big), "unreadable answer (HTTP 200)"},
      {"a JSON value that is not an object", fakepanel::Answer(200, "[1,2]"), "unreadable answer (HTTP 200)"},
      {"refused with a key", fakepanel::Answer(200, fakepanel::Failure("invalid_metrics")), "refused: invalid_metrics"},
      {"success not the boolean true", fakepanel::Answer(200, "{\"success\":\"true\"}"), "refused: (no error key)"},
      {"a chunked answer", fakepanel::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\n{\"suc\r\n10\r\ncess\":true,\"x\":1\r\n1\r\n}\r\n0\r\n\r\n"), ""},
      {"an answer cut by the peer", fakepanel::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":tr"),
       "unreadable answer (HTTP 200)"},
      {"deeply nested", fakepanel::Answer(200, std::string(500000, '[') + std::string(500000, ']')),
       "unreadable answer (HTTP 200)"},
      {"refused with a deeply nested key",
       fakepanel::Answer(200, "{\"success\":false,\"errors\":{\"key\":" + std::string(400000, '[') +
                                  std::string(400000, ']') + "}}"),
       "refused: (no error key)"},
      {"refused with a number for a key", fakepanel::Answer(200, R"({"success":false,"errors":{"key":42}})"),
       "refused: 42"},
      {"an interim answer before the real one", fakepanel::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
                                      "Content-Length: 16\r\n\r\n{\"success\":true}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakepanel::Server panel(id, [&](const Request&) { return c.reply; });
    EXPECT_EQ(callError(configFor(panel.port(), id.fingerprint(), "")), c.error);
  }
}

TEST(Call, OneDeadlineForTheWholeExchange) {
  auto id = fakepanel::MakeCert("panel.test", 24h);
  fakepanel::Server panel(id, [](const Request&) {
    Reply r;
    r.noAnswer = true;
    return r;
  });
  auto t0 = Clock::now();
  std::string err = callError(configFor(panel.port(), id.fingerprint(), ""), std::string(64, 'k'), Clock::now() + 700ms);
  EXPECT_NE(err, "");
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST(Call, TransportFailuresAndPlainAddresses) {
  // Nothing listens on this port once the server is gone.
  int port;
  {
    fakepanel::Server gone(fakepanel::MakeCert("x", 24h), [](const Request&) { return Reply(); });
    port = gone.port();
  }
  EXPECT_TRUE(contains(callError(configFor(port, "ab", "")), "connection refused") ||
              contains(callError(configFor(port, "ab", "")), "Connection refused"));
  // Never in clear, whatever agent.json holds.
  agent::Config plain{"http://127.0.0.1:1", "", "", std::string(64, 'k')};
  EXPECT_TRUE(contains(callError(plain), "only https addresses are used"));
}
