// The two authentication steps of an SSH connection, driven as the
// connection's owner drives them, without an SSH library: what each request
// is answered, what is reported and asked of the broker.
#include "bastion/ssh_auth.hpp"

#include <gtest/gtest.h>

#include "fake_backend.hpp"

namespace {

using bastion::AuthAnswer;
using bastion::AuthSteps;
using Proof = AuthSteps::KeyProof;

// One request of the client and what it must be answered.
struct Step {
  enum Request { probe, offer, sign, badSign, codeStart, code, other } request;
  std::string login;  // or the answers of `code`, separated by "|"
  std::string fingerprint;
  AuthAnswer::Kind want;
  bool report = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool done = false;
  bool disconnect = false;
  std::vector<std::string> codes = {};  // the codes the broker was asked about
  std::string server = "";              // the connection's server once done
};

AuthAnswer run(AuthSteps& a, const Step& s) {
  switch (s.request) {
    case Step::probe: return a.probe();
    case Step::offer: return a.key(s.login, s.fingerprint, Proof::offered);
    case Step::sign: return a.key(s.login, s.fingerprint, Proof::signedValid);
    case Step::badSign: return a.key(s.login, s.fingerprint, Proof::signedBad);
    case Step::codeStart: return a.codeStart(s.login);
    case Step::code: {
      std::vector<std::string> answers;
      std::string rest = s.login;
      for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
        answers.push_back(rest.substr(0, bar));
      answers.push_back(rest);
      return a.code(answers);
    }
    case Step::other: return a.other();
  }
  return {};
}

}  // namespace

TEST(AuthSteps, RequestsAndTheirAnswers) {
  const std::string alice = "SHA256:alice", stranger = "SHA256:stranger";
  const Step key{Step::sign, "alice-web1", alice, AuthAnswer::partial};
  const Step prompt{Step::codeStart, "alice-web1", "", AuthAnswer::prompt};
  const std::vector<Case> cases = {
      {"the none probe, the key, the code",
       {{Step::probe, "alice-web1", "", AuthAnswer::methods}, {Step::offer, "alice-web1", alice, AuthAnswer::keyAcceptable},
        key, prompt, {Step::code, " 123456 ", "", AuthAnswer::accepted}},
       true, false, {"123456"}, "web1"},
      {"an offered key earns no partial success",
       {{Step::offer, "alice-web1", alice, AuthAnswer::keyAcceptable}, {Step::codeStart, "alice-web1", "", AuthAnswer::refused, true}}},
      {"an unknown key, then the registered one: one report",
       {{Step::sign, "alice-web1", stranger, AuthAnswer::refused, true}, key, prompt,
        {Step::code, "123456", "", AuthAnswer::accepted}},
       true, false, {"123456"}, "web1"},
      {"another operator's key with this login",
       {{Step::sign, "bobby-web1", alice, AuthAnswer::refused, true}, {Step::offer, "bobby-web1", alice, AuthAnswer::refused}}},
      {"a signature that failed asks nothing", {{Step::badSign, "alice-web1", alice, AuthAnswer::refused, true}}},
      {"the code step resolves the login again and takes its server",
       {key, {Step::codeStart, "alice-db1", "", AuthAnswer::prompt}, {Step::code, "123456", "", AuthAnswer::accepted}},
       true, false, {"123456"}, "db1"},
      {"the code step of another operator's login", {key, {Step::codeStart, "bobby-web1", "", AuthAnswer::refused, true}}},
      {"a second key after the first", {key, {Step::sign, "alice-web1", alice, AuthAnswer::refused, true}}},
      {"a code before any key", {{Step::code, "123456", "", AuthAnswer::refused, true}}},
      {"a code that is not six digits never reaches the broker",
       {key, prompt, {Step::code, "12345", "", AuthAnswer::refused, true}, {Step::code, "1234567", "", AuthAnswer::refused}}},
      {"two answers", {key, prompt, {Step::code, "123456|123456", "", AuthAnswer::refused, true}}},
      {"a wrong code", {key, prompt, {Step::code, "000000", "", AuthAnswer::refused, true}}, false, false, {"000000"}},
      {"another method", {{Step::other, "", "", AuthAnswer::refused, true}}},
      {"three failures drop the connection, reported once",
       {{Step::sign, "alice-web1", stranger, AuthAnswer::refused, true},
        {Step::sign, "alice-web1", stranger, AuthAnswer::refused},
        {Step::sign, "abcd", alice, AuthAnswer::refused}},
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bastion_test::FakeBackend backend;
    backend.logins["alice-web1"] = {"alice", "web1"};
    backend.logins["alice-db1"] = {"alice", "db1"};
    backend.logins["bobby-web1"] = {"bobby", "web1"};
    backend.keys[alice] = "alice";
    AuthSteps a(backend);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      AuthAnswer got = run(a, c.steps[i]);
      EXPECT_EQ(got.kind, c.steps[i].want) << "step " << i;
      EXPECT_EQ(got.report, c.steps[i].report) << "step " << i;
    }
    EXPECT_EQ(a.done(), c.done);
    EXPECT_EQ(a.disconnect(), c.disconnect);
    EXPECT_EQ(backend.seenCodes(), c.codes);
    if (c.done) {
      EXPECT_EQ(a.op(), "alice");
      EXPECT_EQ(a.server(), c.server);
      EXPECT_EQ(a.keyFP(), alice);
    }
  }
}

TEST(AuthSteps, BadShapesAskNothingAndOffersChangeNothing) {
  bastion_test::FakeBackend backend;
  backend.logins["alice-web1"] = {"alice", "web1"};
  backend.keys["SHA256:alice"] = "alice";
  AuthSteps a(backend);
  for (const char* login : {"abcd", "-alice", "alice-", "Alice-web1"})
    EXPECT_EQ(a.key(login, "SHA256:alice", Proof::signedValid).kind, AuthAnswer::refused) << login;
  EXPECT_EQ(backend.seenResolves(), 0);
  // An acceptable offer fills nothing in: the connection is still no one's.
  AuthSteps b(backend);
  EXPECT_EQ(b.key("alice-web1", "SHA256:alice", Proof::offered).kind, AuthAnswer::keyAcceptable);
  EXPECT_EQ(b.op(), "");
  EXPECT_FALSE(b.keyAccepted());
  EXPECT_EQ(b.key("alice-web1", "", Proof::signedValid).kind, AuthAnswer::refused);  // no fingerprint
  EXPECT_FALSE(b.keyAccepted());
}
