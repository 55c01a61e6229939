#include "bastion/ssh_auth.hpp"

#include "bastion/server.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace bastion {

bool loginShapeOK(const std::string& login) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{3,120}[a-z0-9]$");
  return patterns::Matches(re, login);
}

bool codeOK(const std::string& code) {
  static const RE2 re("^[0-9]{6}$");
  return patterns::Matches(re, code);
}

AuthAnswer AuthSteps::fail() {
  // Every refused attempt but the first "none" probe counts: the first is
  // reported, the third ends the connection.
  ++failures_;
  AuthAnswer a{AuthAnswer::refused, !reported_};
  reported_ = true;
  return a;
}

bool AuthSteps::keyOwned(const std::string& login, const std::string& fp) {
  if (!loginShapeOK(login)) return false;
  Login l = backend_.ResolveLogin(login);
  if (!l.err.empty()) return false;
  if (fp.empty()) return false;
  KeyOwner k = backend_.LookupKey(fp, l.identity);
  if (!k.err.empty() || k.identity != l.identity || l.identity.empty()) return false;
  operator_ = l.identity;
  server_ = l.server;
  keyFP_ = fp;
  return true;
}

AuthAnswer AuthSteps::probe() {
  // The client's first probe for the methods: not a failure.
  return {AuthAnswer::methods, false};
}

AuthAnswer AuthSteps::key(const std::string& login, const std::string& fingerprint, KeyProof proof) {
  if (keyOK_) return fail();
  if (proof == KeyProof::offered) {
    // A key merely offered: "key acceptable" at most. Only a verified
    // signature earns the partial success that leads to the code.
    std::string op = operator_, sv = server_, fp = keyFP_;
    bool ok = keyOwned(login, fingerprint);
    operator_ = op, server_ = sv, keyFP_ = fp;
    if (ok) return {AuthAnswer::keyAcceptable, false};
    return fail();
  }
  if (proof == KeyProof::signedValid && keyOwned(login, fingerprint)) {
    keyOK_ = true;
    return {AuthAnswer::partial, false};
  }
  return fail();
}

AuthAnswer AuthSteps::codeStart(const std::string& login) {
  if (!keyOK_) return fail();
  if (!loginShapeOK(login)) return fail();
  Login l = backend_.ResolveLogin(login);
  if (!l.err.empty() || l.identity != operator_) return fail();
  server_ = l.server;
  return {AuthAnswer::prompt, false};
}

AuthAnswer AuthSteps::code(const std::vector<std::string>& answers) {
  if (!keyOK_) return fail();
  if (answers.size() != 1) return fail();
  std::string c(text::TrimSpace(answers[0]));
  if (!codeOK(c) || !backend_.VerifyCode(operator_, c).empty()) return fail();
  authed_ = true;
  return {AuthAnswer::accepted, false};
}

AuthAnswer AuthSteps::other() { return fail(); }

}  // namespace bastion
