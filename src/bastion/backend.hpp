// The daemon's questions about operators, servers, sessions, agents and
// single-use tokens. The daemon holds no database connection: its one
// implementation asks each question through the broker (broker_backend.hpp),
// and tests give the daemon's parts a fake.
//
// Every operation may be called from many threads at once. A failed
// question gives its error as a text: the refusal's key ("invalid_login",
// "unknown_key", "busy", ...) or the text of a failure to ask ("the broker
// is not reachable", "unreadable answer from the broker", a system error).
#pragma once

#include <cstdint>
#include <string>

namespace bastion {

struct Login {
  std::string identity;  // the operator identity of the login
  std::string server;    // the stored server name
  std::string err;       // empty when the question succeeded
};

struct KeyOwner {
  std::string identity;  // who owns the key
  std::string err;
};

struct Started {
  std::string id;  // the session id, also the name of its recording
  std::string err;
};

struct AgentServer {
  std::string server;
  std::string err;
};

// What a terminal or file-manager token was issued for.
struct WebGrant {
  std::string identity;
  std::string server;
  std::string err;
};

// What an observation token was issued for.
struct ObserveGrant {
  std::string admin;    // the administrator's name
  std::string session;  // the session to show
  std::string err;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // What an SSH user name means.
  virtual Login ResolveLogin(const std::string& login) = 0;
  // Who owns the key with this "SHA256:" fingerprint, for the identity named
  // in the login.
  virtual KeyOwner LookupKey(const std::string& fingerprint, const std::string& identity) = 0;
  // Checks a six-digit code; gives the error, empty when accepted.
  virtual std::string VerifyCode(const std::string& identity, const std::string& code) = 0;
  // Empty when allowed, else the reason word; "unavailable" when the broker
  // could not be asked.
  virtual std::string Authorize(const std::string& identity, const std::string& server) = 0;
  // `via` is "ssh", "web" or "sftp".
  virtual Started SessionStart(const std::string& identity, const std::string& server, const std::string& clientIP,
                               const std::string& via) = 0;
  // Failures are not reported: the daemon has nothing better to do with them.
  virtual void SessionEnd(const std::string& id, int64_t bytes, const std::string& reason) = 0;
  virtual AgentServer AgentAuth(const std::string& token) = 0;
  virtual WebGrant WebConsume(const std::string& token, const std::string& clientIP) = 0;
  virtual ObserveGrant ObserveConsume(const std::string& token, const std::string& clientIP) = 0;
  virtual WebGrant FilesConsume(const std::string& token, const std::string& clientIP) = 0;
};

}  // namespace bastion
