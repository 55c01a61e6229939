// The senders against real peers. The peers listen inside a network
// namespace of the test's own, on addresses the guard lets through; the
// guard itself stays as it is. The tests run in a child of this program
// that enters the namespace after connecting to the database.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "peers.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"
#include "webhook/senders.hpp"

using webhook::json;
using namespace std::chrono;

namespace {

bool inPrivateNetwork() { return std::getenv("TAVRION_TEST_NETNS") != nullptr; }

std::string self() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

TEST(Senders, InPrivateNetwork) {
  if (inPrivateNetwork()) GTEST_SKIP() << "already inside the private network: its cases are SendersInner's";
  proc::Spec s;
  s.argv = {self(), "--gtest_filter=SendersInner.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.push_back("TAVRION_TEST_NETNS=1");
  s.env = env;
  s.timeout = seconds(300);
  auto r = proc::Run(s);
  if (r.out.find("cannot make a network namespace") != std::string::npos) GTEST_SKIP() << r.out;
  EXPECT_TRUE(r.ok()) << r.out << r.err;
}

class SendersInner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inPrivateNetwork()) return;
    database = new testing_support::TestDatabase("senders");
    testing_support::ApplySchema();
    db = new store::Db(store::Open());
    dir = new testing_support::TempDir();
    // The whole program run in the private network reaches the database
    // through a relay: one end here, the other inside.
    std::string sock = dir->file("db.sock");
    auto env = [](const char* name, const char* otherwise) {
      const char* v = std::getenv(name);
      return std::string(v && *v ? v : otherwise);
    };
    dbOutside = new peers::Peer("dbrelay.py", {"unix", sock, env("TAVRION_DB_HOST", "127.0.0.1"),
                                               env("TAVRION_DB_PORT", "3306")});
    if (!peers::enterPrivateNetwork()) {
      std::printf("cannot make a network namespace here\n");
      std::exit(0);
    }
    int port = testing_support::FreeLoopbackPort();
    dbInside = new peers::Peer("dbrelay.py", {"tcp", "127.0.0.1", std::to_string(port), sock});
    ::setenv("TAVRION_DB_HOST", "127.0.0.1", 1);
    ::setenv("TAVRION_DB_PORT", std::to_string(port).c_str(), 1);
    peers::makeCertificates(dir->path(), peers::privateIP);
  }
  static void TearDownTestSuite() {
    delete dbInside;
    delete dbOutside;
    delete db;
    delete database;
    delete dir;
  }
  void SetUp() override {
    if (!inPrivateNetwork()) GTEST_SKIP() << "runs only inside the private network that Senders.InPrivateNetwork makes";
    log = dir->file("log-" + std::to_string(++serial));
  }
  std::unique_ptr<peers::Peer> receiver(const std::string& ip, int port, bool tls = false) {
    std::vector<std::string> a{ip, std::to_string(port), "--log", log};
    if (tls) a.insert(a.end(), {"--cert", dir->file("server.pem"), "--key", dir->file("server.key")});
    return std::make_unique<peers::Peer>("receiver.py", a);
  }
  std::unique_ptr<peers::Peer> smtpd(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{peers::privateIP, std::to_string(port), "--log", log};
    a.insert(a.end(), extra.begin(), extra.end());
    return std::make_unique<peers::Peer>("smtpd.py", a);
  }
  std::vector<std::string> tlsPair() { return {dir->file("server.pem"), dir->file("server.key")}; }
  webhook::Options trust() {
    webhook::Options o;
    o.caFile = dir->file("ca.pem");
    return o;
  }
  webhook::Options otherCA() {
    webhook::Options o;
    o.caFile = dir->file("other-ca.pem");
    return o;
  }
  std::string base(int port) { return "http://" + peers::privateIP + ":" + std::to_string(port); }

  static testing_support::TestDatabase* database;
  static store::Db* db;
  static testing_support::TempDir* dir;
  static peers::Peer* dbOutside;
  static peers::Peer* dbInside;
  static int serial;
  std::string log;
};
testing_support::TestDatabase* SendersInner::database = nullptr;
peers::Peer* SendersInner::dbOutside = nullptr;
peers::Peer* SendersInner::dbInside = nullptr;
store::Db* SendersInner::db = nullptr;
testing_support::TempDir* SendersInner::dir = nullptr;
int SendersInner::serial = 0;

TEST_F(SendersInner, PostAndGet) {
  auto r = receiver(peers::privateIP, 9000);
  json params{{"server", "web <1> & co"}, {"online", 3}, {"ratio", 0.5}, {"big", 1234567}, {"kind", "disk"}};
  webhook::Target post;
  post.url = base(9000) + "/status/204";
  post.header1Key = "X-Token", post.header1Value = "s3cret";
  post.header2Key = "x-token", post.header2Value = "second";  // replaces the first
  auto res = webhook::sendHTTP("fleet_report", params, post);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.failure, std::nullopt);

  webhook::Target get;
  get.method = "GET";
  get.url = base(9000) + "/hook?z=1&kind=old&a=x+y&a=2#frag";
  get.header1Key = "Content-Type", get.header1Value = "text/evil";  // refused: left out
  res = webhook::sendHTTP("fleet_report", params, get);
  EXPECT_EQ(res.status, 200);

  auto got = peers::logged(log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["version"], "HTTP/1.1");
  EXPECT_EQ(got[0]["body"],
            R"({"event":"fleet_report","params":{"big":1234567,"kind":"disk","online":3,"ratio":0.5,)"
            R"("server":"web \u003c1\u003e \u0026 co"}})");
  int tokens = 0;
  for (const auto& h : got[0]["headers"]) {
    if (h[0] == "Content-Type") {
      EXPECT_EQ(h[1], "application/json");
    }
    if (h[0] == "X-Token" || h[0] == "x-token") {
      tokens++;
      EXPECT_EQ(h[1], "second");
    }
    EXPECT_NE(h[0], "Expect");
  }
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(got[1]["method"], "GET");
  EXPECT_EQ(got[1]["body"], "");
  EXPECT_EQ(got[1]["path"],
            "/hook?a=x+y&a=2&big=1.234567e%2B06&event=fleet_report&kind=disk&online=3&ratio=0.5"
            "&server=web+%3C1%3E+%26+co&z=1");
  for (const auto& h : got[1]["headers"]) EXPECT_NE(h[1], "text/evil");
}

TEST_F(SendersInner, AnswersAndTimeLimits) {
  auto r = receiver(peers::privateIP, 9001);
  webhook::Target t;
  t.url = base(9001) + "/status/500";
  auto res = webhook::sendHTTP("alert_opened", json::object(), t);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.failure, "unexpected status 500");

  t.url = base(9001) + "/redirect";
  res = webhook::sendHTTP("alert_opened", json::object(), t);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.failure, "unexpected status 302");

  // An endless body: the answer counts once its headers are in.
  t.url = base(9001) + "/stream";
  auto start = steady_clock::now();
  res = webhook::sendHTTP("alert_opened", json::object(), t);
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(steady_clock::now() - start, seconds(3));


  // An endpoint that never answers is given up after 10 seconds. (Every
  // address of this namespace is its own, which a strict destination may not
  // call, so its 4 seconds cannot be shown here.)
  t.url = base(9001) + "/hang";
  start = steady_clock::now();
  res = webhook::sendHTTP("alert_opened", json::object(), t);
  auto took = steady_clock::now() - start;
  EXPECT_EQ(res.status, 0);
  ASSERT_TRUE(res.failure);
  EXPECT_EQ(res.failure->rfind("request failed: Operation timed out after 10", 0), 0u) << *res.failure;
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, milliseconds(12000));

  auto paths = peers::logged(log);
  ASSERT_EQ(paths.size(), 4u);  // the redirect was not followed

  // Nobody listening: the transport's own text.
  t.url = base(9009) + "/";
  res = webhook::sendHTTP("alert_opened", json::object(), t);
  EXPECT_EQ(res.status, 0);
  ASSERT_TRUE(res.failure);
  EXPECT_EQ(res.failure->rfind("request failed: ", 0), 0u);
}

TEST_F(SendersInner, GuardRefusesBeforeAnyTraffic) {
  // A receiver on this namespace's loopback: reachable, but never to be called.
  auto r = receiver("127.0.0.1", 9002);
  webhook::Target t;
  t.url = "http://localhost:9002/";
  auto res = webhook::sendHTTP("alert_opened", json::object(), t);
  EXPECT_EQ(res.status, 0);
  ASSERT_TRUE(res.failure);
  EXPECT_TRUE(res.failure == "request failed: connections to 127.0.0.1 are not allowed" ||
              res.failure == "request failed: connections to ::1 are not allowed")
      << *res.failure;
  // The strict guard keeps a customer's destination off private addresses
  // and other ports, whatever the URL check said when it was saved.
  auto rp = receiver(peers::privateIP, 8443);
  webhook::Target strict;
  strict.strict = true;
  strict.url = "http://10.203.0.1:8443/";
  res = webhook::sendHTTP("alert_opened", json::object(), strict);
  EXPECT_EQ(res.failure, "this address cannot be called from the panel");
  EXPECT_TRUE(peers::logged(log).empty());
}

TEST_F(SendersInner, HTTPSWithTestAuthority) {
  auto r = receiver(peers::privateIP, 9443, true);
  webhook::Target t;
  t.url = "https://" + peers::privateIP + ":9443/status/201";
  auto res = webhook::sendHTTP("alert_opened", json::object(), t, trust());
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.failure, std::nullopt);
  res = webhook::sendHTTP("alert_opened", json::object(), t, otherCA());
  EXPECT_EQ(res.status, 0);
  ASSERT_TRUE(res.failure);
  EXPECT_NE(res.failure->find("certificate"), std::string::npos) << *res.failure;
  EXPECT_EQ(peers::logged(log).size(), 1u);
}

TEST_F(SendersInner, MailPlainAndStartTLSWithLogin) {
  json params{{"server", "web1"}, {"detail", "line one\r\nline two"}, {"n", 3}};
  std::string msg = webhook::mailMessage("ops@example.com", "panel@example.com", "alert_opened", params);
  EXPECT_EQ(msg,
            "To: ops@example.com\r\nFrom: panel@example.com\r\nSubject: [tavrion] alert_opened\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nEvent: alert_opened\n\n"
            "detail: line one  line two\nn: 3\nserver: web1\n");
  {
    auto s = smtpd(2525);
    // A body line that starts with a dot is stuffed on the wire and arrives whole.
    EXPECT_EQ(webhook::sendMail(peers::privateIP, 2525, "none", "", "", "panel@example.com", "ops@example.com",
                                msg + ".hidden\n"),
              std::nullopt);
    EXPECT_EQ(webhook::sendMail(peers::privateIP, 2525, "none", "user", "pw", "panel@example.com",
                                "ops@example.com", msg),
              "refusing to send a password without encryption");
    EXPECT_EQ(webhook::sendMail(peers::privateIP, 2525, "starttls", "", "", "panel@example.com", "ops@example.com",
                                msg),
              "the server does not offer STARTTLS");
  }
  auto got = peers::logged(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "panel@example.com");
  EXPECT_EQ(got[0]["to"], json::array({"ops@example.com"}));
  EXPECT_EQ(got[0]["options"], json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  std::string data = got[0]["data"];
  EXPECT_NE(data.find("Subject: [tavrion] alert_opened\r\n"), std::string::npos);
  EXPECT_NE(data.find("\r\ndetail: line one  line two\r\nn: 3\r\nserver: web1\r\n.hidden\r\n"), std::string::npos)
      << data;

  auto tls = tlsPair();
  auto s = smtpd(2587, {"--starttls", tls[0], tls[1], "--auth", "user", "pw"});
  EXPECT_EQ(webhook::sendMail(peers::privateIP, 2587, "starttls", "user", "pw", "panel@example.com",
                              "ops@example.com", msg, trust()),
            std::nullopt);
  auto bad = webhook::sendMail(peers::privateIP, 2587, "starttls", "user", "wrong", "panel@example.com",
                               "ops@example.com", msg, trust());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind("smtp auth: 535", 0), 0u) << *bad;
  bad = webhook::sendMail(peers::privateIP, 2587, "starttls", "user", "pw", "panel@example.com", "ops@example.com",
                          msg, otherCA());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind("starttls: tls: failed to verify certificate", 0), 0u) << *bad;
  got = peers::logged(log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["tls"], true);
  EXPECT_EQ(got[1]["authenticated"], true);
}

TEST_F(SendersInner, MailImplicitTLSAndRelayRow) {
  auto tls = tlsPair();
  auto s = smtpd(2465, {"--tls", tls[0], tls[1], "--auth", "user", "pw"});
  db->Exec("DELETE FROM smtp_settings");
  EXPECT_EQ(webhook::sendEmail(*db, "ops@example.com", "backup_failed", json{{"error", "disk"}}, trust()),
            "no SMTP settings configured");
  db->Exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address)"
           " VALUES ('r', ?, 2465, 'tls', 'user', 'pw', 'panel@example.com')",
           {peers::privateIP});
  EXPECT_EQ(webhook::sendEmail(*db, "Ops <ops@example.com>", "backup_failed", json::object(), trust()),
            "invalid e-mail address");
  EXPECT_EQ(webhook::sendEmail(*db, "ops@example.com", "backup_failed", json{{"error", "disk"}}, trust()),
            std::nullopt);
  auto got = peers::logged(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tls"], true);
  EXPECT_NE(got[0]["data"].get<std::string>().find("\r\n\r\nEvent: backup_failed\r\n\r\nerror: disk\r\n"),
            std::string::npos);
}

TEST_F(SendersInner, MailRelayThatStallsOrIsRefused) {
  // Only the greeting's failure is the client's own; a later step fails as
  // the client reports it.
  struct {
    const char* relay;
    const char* encryption;
    std::string failure;
    bool waits;
  } cases[] = {
      {"--silent", "none", "smtp client: i/o timeout", true},
      {"--stall", "none", "i/o timeout", true},
      {"--stall", "starttls", "i/o timeout", true},
      {"--refuse-hello", "none", "554 5.7.1 no hello from you", false},
  };
  for (const auto& c : cases) {
    auto s = smtpd(2526, {c.relay});
    auto start = steady_clock::now();
    webhook::Options quick;
    quick.mailConversation = seconds(2);
    auto res = webhook::sendMail(peers::privateIP, 2526, c.encryption, "", "", "a@example.com", "b@example.com",
                                 "x\n", quick);
    auto took = steady_clock::now() - start;
    EXPECT_EQ(res, c.failure) << c.relay << " " << c.encryption;
    if (c.waits) {
      EXPECT_GE(took, milliseconds(1900)) << c.relay;
    }
    EXPECT_LT(took, seconds(5)) << c.relay;
  }
  {
    auto s = smtpd(2527, {"--bare"});
    EXPECT_EQ(webhook::sendMail(peers::privateIP, 2527, "starttls", "", "", "a@example.com", "b@example.com", "x\n"),
              "the server does not offer STARTTLS");
  }
  // A relay on the loopback address is refused by the guard.
  auto res = webhook::sendMail("127.0.0.1", 2525, "none", "", "", "a@example.com", "b@example.com", "x\n");
  EXPECT_EQ(res, "connecting to 127.0.0.1:2525: dial tcp 127.0.0.1:2525: connections to 127.0.0.1 are not allowed");
  res = webhook::sendMail(peers::privateIP, 2599, "none", "", "", "a@example.com", "b@example.com", "x\n");
  EXPECT_EQ(res, "connecting to 10.203.0.1:2599: dial tcp 10.203.0.1:2599: Connection refused");
}

// `webhook deliverPending` as a whole program in the private network: the
// event type of a stored payload cannot add a header to the mail, and a
// relay that refuses the client's hello fails as the client reports it.
TEST_F(SendersInner, DeliverPendingMailThroughTheProgram) {
  auto good = smtpd(2530);
  auto picky = smtpd(2531, {"--refuse-hello"});
  for (const char* t : {"webhook_deliveries", "webhooks", "smtp_settings"}) db->Exec(std::string("DELETE FROM ") + t);
  db->Exec("INSERT INTO webhooks (id, name, event_types, email) VALUES ('m', 'mail', '[]', 'ops@example.com')");
  db->Exec("INSERT INTO smtp_settings (id, host, port, encryption, from_address)"
           " VALUES ('r', ?, 2530, 'none', 'panel@example.com')",
           {peers::privateIP});
  struct {
    int port;
    std::string event;
    std::string subject;  // empty: not delivered, failing with `failure`
    std::string failure;
  } cases[] = {
      {2530, "alert_opened\r\nBcc: victim@example.com", "Subject: [tavrion] alert_opened  Bcc: victim@example.com\r\n",
       ""},
      {2530, "fleet_report\nX-Injected: 1\r", "Subject: [tavrion] fleet_report X-Injected: 1 \r\n", ""},
      {2531, "alert_opened", "", "554 5.7.1 no hello from you"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(++n);
    db->Exec("UPDATE smtp_settings SET port = ?", {c.port});
    db->Exec("INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES (?, 'm', 'email',"
             " 'alert_opened', ?)",
             {id, json{{"event", c.event}, {"params", json{{"server", "web1"}}}}.dump()});
    auto r = testing_support::RunTavrion({"webhook", "deliverPending", "--output=json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto row = db->QueryRow("SELECT status, COALESCE(last_error, '') FROM webhook_deliveries WHERE id = ?", {id});
    if (c.subject.empty()) {
      EXPECT_EQ(row->Str(0), "pending") << id;
      EXPECT_EQ(row->Str(1), c.failure) << id;
      continue;
    }
    EXPECT_EQ(row->Str(0), "delivered") << id << " " << row->Str(1);
    auto got = peers::logged(log);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n)) << id;
    std::string data = got.back()["data"];
    std::string headers = data.substr(0, data.find("\r\n\r\n") + 2);
    EXPECT_NE(headers.find(c.subject), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\nX-Injected:"), std::string::npos) << headers;
    EXPECT_EQ(got.back()["to"], json::array({"ops@example.com"}));
  }
}
