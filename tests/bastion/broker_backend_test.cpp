// The broker backend against a fake broker (one scripted answer per
// request) for the request's bytes, the cache and the error tables, and
// once against the real broker.
#include "bastion/broker_backend.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_users.hpp"
#include "child_process.hpp"
#include "fake_broker.hpp"
#include "fixture.hpp"
#include "core/io/io.hpp"

namespace {

using namespace std::chrono_literals;
using bastion::BrokerBackend;
using bastion_test::FakeBroker;
using text::json;

std::string ok(const std::string& resource, const json& item) {
  return json{{"success", true}, {"results", {{resource, json::array({item})}}}}.dump(2);
}
std::string fail(const std::string& key) {
  return json{{"success", false}, {"errors", {{"code", "unauthorized"}, {"key", key}, {"msg", "m"}}}}.dump(2);
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.Socket = dir.file("bastion.sock");
    backend.Now = [this] { return now; };
    backend.Pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
  testing_support::TempDir dir;
  BrokerBackend backend;
  BrokerBackend::Clock::time_point now = BrokerBackend::Clock::now();
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(BackendTest, RequestBytesAndAnswers) {
  FakeBroker fake(backend.Socket);
  fake.script({ok("login", {{"operator", "ops1"}, {"server", "web1"}, {"kind", "operator"}})});
  bastion::Login l = backend.ResolveLogin("ops1-web1");
  EXPECT_EQ(l.identity, "ops1");
  EXPECT_EQ(l.server, "web1");
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(fake.lastRaw(),
            R"({"actor":"bastion","args":["bastion","resolve","--login=ops1-web1"],"ip":"","session":"","stdin":""})");

  struct Case {
    std::string what;
    std::function<std::string()> ask;  // the answer, flattened
    std::string answer;
    json args;
    std::string stdinText;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"verifyCode", [&] { return backend.VerifyCode("ops1", "123456"); }, ok("operator", {{"username", "ops1"}}),
       {"bastion", "verifyCode", "--username=ops1"}, "123456\n", ""},
      {"verifyCode refused", [&] { return backend.VerifyCode("ops1", "123456"); }, fail("invalid_code"),
       {"bastion", "verifyCode", "--username=ops1"}, "123456\n", "invalid_code"},
      {"authorize", [&] { return backend.Authorize("ops1", "web1"); }, ok("session", {{"allowed", true}}),
       {"bastion", "authorize", "--username=ops1", "--server=web1"}, "", ""},
      {"authorize refused", [&] { return backend.Authorize("ops1", "web1"); }, fail("out_of_scope"),
       {"bastion", "authorize", "--username=ops1", "--server=web1"}, "", "out_of_scope"},
      {"sessionStart",
       [&] {
         auto s = backend.SessionStart("ops1", "web1", "192.0.2.1", "web");
         return s.id + "|" + s.err;
       },
       ok("session", {{"id", "abc"}}),
       {"bastion", "sessionStart", "--username=ops1", "--server=web1", "--ip=192.0.2.1", "--via=web"}, "", "abc|"},
      {"agentAuth",
       [&] {
         auto s = backend.AgentAuth("tok");
         return s.server + "|" + s.err;
       },
       ok("server", {{"name", "web1"}}), {"bastion", "agentAuth"}, "tok\n", "web1|"},
      {"webConsume",
       [&] {
         auto g = backend.WebConsume("tok", "192.0.2.2");
         return g.identity + "|" + g.server + "|" + g.err;
       },
       ok("terminal", {{"username", "ops1"}, {"server", "web1"}}), {"bastion", "webConsume", "--ip=192.0.2.2"},
       "tok\n", "ops1|web1|"},
      {"filesConsume",
       [&] {
         auto g = backend.FilesConsume("tok", "192.0.2.2");
         return g.identity + "|" + g.server + "|" + g.err;
       },
       ok("terminal", {{"username", "ops1"}, {"server", "web1"}}),
       {"bastion", "webConsume", "--ip=192.0.2.2", "--kind=files"}, "tok\n", "ops1|web1|"},
      {"observeConsume",
       [&] {
         auto g = backend.ObserveConsume("tok", "192.0.2.3");
         return g.admin + "|" + g.session + "|" + g.err;
       },
       ok("terminal", {{"username", "boss"}, {"session", "s1"}}), {"bastion", "observeConsume", "--ip=192.0.2.3"},
       "tok\n", "boss|s1|"},
      {"observeConsume refused",
       [&] {
         auto g = backend.ObserveConsume("tok", "192.0.2.3");
         return g.admin + "|" + g.session + "|" + g.err;
       },
       fail("invalid_token"), {"bastion", "observeConsume", "--ip=192.0.2.3"}, "tok\n", "||invalid_token"},
      // A value of another type, a missing resource or an empty list: empty
      // texts, and the question still succeeds.
      {"number for a text",
       [&] {
         auto s = backend.AgentAuth("tok");
         return s.server + "|" + s.err;
       },
       ok("server", {{"name", 7}}), {"bastion", "agentAuth"}, "tok\n", "|"},
      {"other resource",
       [&] {
         auto s = backend.AgentAuth("tok");
         return s.server + "|" + s.err;
       },
       ok("login", {{"name", "web1"}}), {"bastion", "agentAuth"}, "tok\n", "|"},
      {"empty list",
       [&] {
         auto s = backend.AgentAuth("tok");
         return s.server + "|" + s.err;
       },
       R"({"success":true,"results":{"server":[]}})", {"bastion", "agentAuth"}, "tok\n", "|"},
  };
  for (const Case& c : cases) {
    fake.script({c.answer});
    EXPECT_EQ(c.ask(), c.want) << c.what;
    json req = fake.requests().back();
    EXPECT_EQ(req["args"], c.args) << c.what;
    EXPECT_EQ(req["stdin"], c.stdinText) << c.what;
    EXPECT_EQ(req["actor"], "bastion");
    EXPECT_EQ(req["ip"], "");
  }
}

// The broker stopped between the two questions of a running session's
// re-check (the access still held, the key could not be asked): a doubt,
// as the broker's absence is for the first question, never a revoked key.
TEST_F(BackendTest, TheBrokerGoneBetweenTheRecheckQuestionsIsADoubt) {
  bastion::Server srv;
  srv.backend = &backend;
  bastion::Caller c{"ops1", "web1", "192.0.2.1", "SHA256:k"};
  FakeBroker fake(backend.Socket);
  int unsure = 0;
  // An answer cut short, then the socket gone.
  fake.script({ok("authorize", json::object()), ""});
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "");
  EXPECT_EQ(unsure, 1);
  fake.script({ok("authorize", json::object()), ok("operator", {{"username", "ops1"}})});
  EXPECT_EQ(bastion::recheck(srv, c, unsure), "");
  EXPECT_EQ(unsure, 0);
}

TEST_F(BackendTest, FailuresOfTheExchange) {
  // Nobody at the socket.
  EXPECT_EQ(backend.ResolveLogin("ops1-web1").err, BrokerBackend::errUnreachable);
  EXPECT_EQ(backend.Authorize("ops1", "web1"), "unavailable");
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops1").err, "unavailable");
  EXPECT_EQ(backend.AgentAuth("t").err, BrokerBackend::errUnreachable);

  FakeBroker fake(backend.Socket);
  for (const std::string& bad : {std::string(), std::string("{\"success\":tr"), std::string("not json"),
                                 std::string("[1,2]"), "{\"success\":true,\"x\":\"" + std::string(1048576, 'a') + "\"}"}) {
    fake.script({bad});
    EXPECT_EQ(backend.AgentAuth("t").err, BrokerBackend::errUnreadable) << bad.substr(0, 20);
    EXPECT_EQ(backend.Authorize("ops1", "web1"), "unavailable") << bad.substr(0, 20);
    EXPECT_EQ(backend.LookupKey("SHA256:a", "ops1").err, "unavailable") << bad.substr(0, 20);
    EXPECT_EQ(backend.ResolveLogin("x-" + std::to_string(bad.size())).err, BrokerBackend::errUnreadable);
  }
  // A broker refusal is the refusal's key.
  fake.script({R"({"errors":{"code":"permission_denied","key":"busy","msg":"all slots are taken"},"success":false})"});
  EXPECT_EQ(backend.Authorize("ops1", "web1"), "busy");
  EXPECT_EQ(backend.WebConsume("t", "").err, "busy");
}

TEST_F(BackendTest, ResolveCache) {
  FakeBroker fake(backend.Socket);
  fake.script({ok("login", {{"operator", "ops1"}, {"server", "web1"}})});
  EXPECT_EQ(backend.ResolveLogin("ops1-web1").identity, "ops1");
  now += 30s;  // still live at its expiry
  EXPECT_EQ(backend.ResolveLogin("ops1-web1").server, "web1");
  EXPECT_EQ(fake.count(), 1u);
  now += 1ms;
  EXPECT_EQ(backend.ResolveLogin("ops1-web1").server, "web1");
  EXPECT_EQ(fake.count(), 2u);

  // Refusals are remembered for 5 s, a failed exchange not at all.
  fake.script({fail("invalid_login")});
  EXPECT_EQ(backend.ResolveLogin("bad").err, "invalid_login");
  now += 5s;
  EXPECT_EQ(backend.ResolveLogin("bad").err, "invalid_login");
  EXPECT_EQ(fake.count(), 3u);
  now += 1s;
  fake.script({ok("login", {{"operator", "bad"}, {"server", "x"}})});
  EXPECT_EQ(backend.ResolveLogin("bad").identity, "bad");
  fake.script({""});
  EXPECT_EQ(backend.ResolveLogin("other").err, BrokerBackend::errUnreadable);
  fake.script({ok("login", {{"operator", "o"}, {"server", "x"}})});
  EXPECT_EQ(backend.ResolveLogin("other").identity, "o");
  EXPECT_EQ(fake.count(), 6u);
}

TEST_F(BackendTest, UnknownKeyCache) {
  FakeBroker fake(backend.Socket);
  fake.script({fail("unknown_key")});
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops1").err, "unknown_key");
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops1").err, "unknown_key");
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0]["args"], json({"bastion", "lookupKey", "--fingerprint=SHA256:a", "--username=ops1"}));
  // Another identity with the same key is asked.
  fake.script({ok("operator", {{"username", "ops2"}})});
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops2").identity, "ops2");
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops2").identity, "ops2");
  EXPECT_EQ(fake.count(), 3u);  // a positive answer is never kept
  fake.script({fail("busy")});
  EXPECT_EQ(backend.LookupKey("SHA256:b", "ops1").err, "busy");
  EXPECT_EQ(backend.LookupKey("SHA256:b", "ops1").err, "busy");
  EXPECT_EQ(fake.count(), 5u);
  now += 6s;
  fake.script({ok("operator", {{"username", "ops1"}})});
  EXPECT_EQ(backend.LookupKey("SHA256:a", "ops1").identity, "ops1");
}

TEST_F(BackendTest, CacheIsDroppedWholeWhenFull) {
  for (int i = 0; i <= 2000; ++i) backend.remember("k" + std::to_string(i), 30s, "a", "b", "");
  EXPECT_TRUE(backend.recall("k0"));
  backend.remember("one-more", 30s, "a", "b", "");  // 2001 entries: dropped first
  EXPECT_FALSE(backend.recall("k0"));
  EXPECT_TRUE(backend.recall("one-more"));
  EXPECT_FALSE(backend.recall("never"));
}

TEST_F(BackendTest, SessionEndRetriesWhileTheBrokerIsBusyOrAway) {
  // Away: asked five times.
  backend.SessionEnd(std::string(36, 'a'), 10, "exit");
  EXPECT_EQ(pauses.size(), 4u);
  FakeBroker fake(backend.Socket);
  pauses.clear();
  const std::string busy = R"({"errors":{"key":"busy"},"success":false})";
  fake.script({busy, busy, R"({"success":true,"results":{"session":[]}})"});
  backend.SessionEnd(std::string(36, 'a'), -3, "exit");
  EXPECT_EQ(fake.count(), 3u);
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(fake.requests()[0]["args"],
            json({"bastion", "sessionEnd", "--id=" + std::string(36, 'a'), "--bytes=-3", "--reason=exit"}));
  // A refusal of the command itself is final.
  fake.script({fail("invalid_id")});
  backend.SessionEnd("x", 0, "");
  EXPECT_EQ(fake.count(), 4u);
  // Busy for good: five attempts, then given up.
  fake.script({busy});
  backend.SessionEnd(std::string(36, 'a'), 0, "");
  EXPECT_EQ(fake.count(), 9u);
}

TEST_F(BackendTest, Sweep) {
  FakeBroker fake(backend.Socket);
  fake.script({fail("busy"), fail("update_failed"), ok("session", {{"closed", 1}})});
  backend.Sweep();
  EXPECT_EQ(fake.count(), 3u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>({1s, 1s}));
  EXPECT_EQ(fake.requests()[2]["args"], json({"bastion", "sweep"}));
  pauses.clear();
  fake.script({"garbage"});
  backend.Sweep();
  EXPECT_EQ(fake.count(), 13u);
  EXPECT_EQ(pauses.size(), 10u);
}

TEST_F(BackendTest, ConcurrentQuestions) {
  FakeBroker fake(backend.Socket);
  fake.script({ok("server", {{"name", "web1"}})});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        if (backend.AgentAuth("t").server == "web1") ++good;
        backend.remember("k" + std::to_string(i * 10 + j), 1s, "", "", "");
        backend.recall("k" + std::to_string(j));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

// Once through the real broker, as the daemon runs: the bastion's own
// user, the broker's socket, the built program answering from the test's
// database.
class RealBrokerTest : public bastion_test::Fixture {
 protected:
  static constexpr uid_t bastionUid = 64004;
  void TearDown() override {
    serving.signal(SIGTERM);
    serving.waitFor(30s);
  }
  testing_support::TempDir tmp;
  // The broker, killed with its group and reaped whatever way the test ends.
  testing_support::ChildProcess serving;
};

TEST_F(RealBrokerTest, QuestionsThroughTheBroker) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for the mount namespace and the bastion's user";
  ::chmod(tmp.path().c_str(), 0755);
  // The bastion's user is the test's, whatever an installed panel host has.
  tmp.write("passwd", testing_support::PasswdWithApplicationUsers(
                          {"tavrion-bastion:x:64004:64004::/nonexistent:/usr/sbin/nologin"}));
  // The broker gives its children a fixed environment; this wrapper points
  // them at the test's database.
  std::string wrapper = tmp.file("tavrion");
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n";
    for (const char* v : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
      if (const char* val = ::getenv(v)) w << "export " << v << "='" << val << "'\n";
    w << "exec '" << testing_support::TavrionBin() << "' \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  std::string run = tmp.file("run");
  std::filesystem::create_directories(run);

  std::string bin = testing_support::TavrionBin(), passwd = tmp.file("passwd");
  std::vector<std::string> args = {bin, "broker", "serve", "--socket-dir=" + run, "--executable=" + wrapper};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  serving = testing_support::ChildProcess::Fork([&] {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(97);
    ::execv(bin.c_str(), argv.data());
    ::_exit(98);
  });
  std::string sock = run + "/bastion.sock";
  for (int i = 0; i < 1000 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(sock));

  std::string secret = user("rbadmin");
  server("rbweb");
  db->Exec("UPDATE servers SET token_hash = ? WHERE name = 'rbweb'", {secret::Hash("rb-token")});

  // The questions are asked from a process running as the bastion's user.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto asker = testing_support::ChildProcess::Fork([&] {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(bastionUid) != 0 || ::setuid(bastionUid) != 0) ::_exit(96);
    BrokerBackend b(sock);
    json out;
    bastion::Login l = b.ResolveLogin("rbadmin-rbweb");
    out["resolve"] = {l.identity, l.server, l.err};
    out["verify"] = b.VerifyCode("rbadmin", bastion_test::CodeNow(secret));
    out["authorize"] = b.Authorize("rbadmin", "rbweb");
    out["denied"] = b.Authorize("nobody", "rbweb");
    bastion::Started s = b.SessionStart("rbadmin", "rbweb", "192.0.2.5", "ssh");
    out["start"] = {s.id, s.err};
    b.SessionEnd(s.id, 42, "exit");
    out["agent"] = b.AgentAuth("rb-token").server;
    b.Sweep();
    std::string text = out.dump();
    (void)!::write(p[1], text.data(), text.size());
    ::_exit(0);
  });
  ::close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = asker.wait();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  json out = text::ParseJSONOrThrow(got);
  EXPECT_EQ(out["resolve"], json({"rbadmin", "rbweb", ""}));
  EXPECT_EQ(out["verify"], "");
  EXPECT_EQ(out["authorize"], "");
  EXPECT_EQ(out["denied"], "operator_disabled");
  EXPECT_EQ(out["start"][1], "");
  EXPECT_EQ(out["agent"], "rbweb");
  std::string id = out["start"][0];
  auto row = db->QueryRow("SELECT bytes, end_reason FROM bastion_sessions WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 42);
  EXPECT_EQ(row->Str(1), "exit");
  // The broker named the actor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bastion.session' AND actor = 'bastion' AND target = 'rbadmin'"),
            1);
}

}  // namespace
