// The two steps of one SSH connection's authentication (a registered public
// key, then the six-digit code) and the count of its failures, apart from
// the SSH library: the connection's owner hands each request of the client
// to a step and answers what the step says.
//
// Every failed step is an ordinary authentication failure for the client.
// The client's first "none" probe, the offer of an acceptable key and the
// key's partial success are no failures; any other refusal is one. The
// first is reported (`AuthAnswer::report`); after the third the connection
// is to be dropped. The steps of one connection run one after the other.
#pragma once

#include <string>
#include <vector>

#include "bastion/backend.hpp"

namespace bastion {

// What the client is answered.
struct AuthAnswer {
  enum Kind {
    methods,        // the methods to try (the "none" probe): no failure
    refused,        // a failure, with the methods that remain
    keyAcceptable,  // an offered key that may sign
    partial,        // the key's signature: partial success, on to the code
    prompt,         // the prompt for the code
    accepted,       // both steps done
  };
  Kind kind = refused;
  bool report = false;  // the connection's first failure
};

class AuthSteps {
 public:
  // The single prompt of the code step, shown without echo.
  static constexpr const char* codePrompt = "Verification code: ";

  // How a public key came: offered to see whether it would do, signed (the
  // signature checked by the SSH layer), or with a signature that failed.
  enum class KeyProof { offered, signedValid, signedBad };

  explicit AuthSteps(Backend& backend) : backend_(backend) {}

  AuthAnswer probe();
  // `fingerprint`: the key's "SHA256:" form, empty when none could be made.
  AuthAnswer key(const std::string& login, const std::string& fingerprint, KeyProof proof);
  // The keyboard-interactive request: its start, then the answers.
  AuthAnswer codeStart(const std::string& login);
  AuthAnswer code(const std::vector<std::string>& answers);
  // Any other method (password and the like).
  AuthAnswer other();

  // The method that remains: the code once a key was accepted.
  bool keyAccepted() const { return keyOK_; }
  bool done() const { return authed_; }
  bool disconnect() const { return failures_ >= 3; }
  // Who the connection authenticated as (filled by the key step; the
  // server is the code step's resolution).
  const std::string& op() const { return operator_; }
  const std::string& server() const { return server_; }
  const std::string& keyFP() const { return keyFP_; }

 private:
  AuthAnswer fail();
  bool keyOwned(const std::string& login, const std::string& fingerprint);

  Backend& backend_;
  bool keyOK_ = false;
  bool authed_ = false;
  int failures_ = 0;
  bool reported_ = false;
  std::string operator_, server_, keyFP_;
};

}  // namespace bastion
