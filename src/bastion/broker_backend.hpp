// The daemon's one Backend: each question is one request on the broker's
// `bastion` socket, which runs the `bastion` command and relays its
// envelope. Login resolutions and unknown keys are remembered briefly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bastion/backend.hpp"
#include "core/text/json.hpp"

namespace bastion {

class BrokerBackend : public Backend {
 public:
  using Clock = std::chrono::steady_clock;

  // Path of the broker's socket.
  std::string Socket = "/run/tavrion/bastion.sock";
  // Seams for tests: the cache's clock and the pause between attempts.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> Pause;

  BrokerBackend() = default;
  explicit BrokerBackend(std::string socket) : Socket(std::move(socket)) {}

  Login ResolveLogin(const std::string& login) override;
  KeyOwner LookupKey(const std::string& fingerprint, const std::string& identity) override;
  std::string VerifyCode(const std::string& identity, const std::string& code) override;
  std::string Authorize(const std::string& identity, const std::string& server) override;
  Started SessionStart(const std::string& identity, const std::string& server, const std::string& clientIP,
                       const std::string& via) override;
  void SessionEnd(const std::string& id, int64_t bytes, const std::string& reason) override;
  AgentServer AgentAuth(const std::string& token) override;
  WebGrant WebConsume(const std::string& token, const std::string& clientIP) override;
  ObserveGrant ObserveConsume(const std::string& token, const std::string& clientIP) override;
  WebGrant FilesConsume(const std::string& token, const std::string& clientIP) override;

  // Closes the sessions a previous run left open: up to 10 attempts, a
  // second apart, until one succeeds. Reports nothing.
  void Sweep();

  // The part of a command's answer that is read.
  struct Envelope {
    bool success = false;
    text::json results;  // resource name -> list of items
    std::string key;     // errors.key
  };
  struct Exchange {
    Envelope env;
    std::string err;  // empty when an envelope was read
  };
  // One request: connect within 3 s, then 20 s for the rest; at most 1 MiB
  // of answer is read.
  Exchange call(const std::string& stdinText, const std::vector<std::string>& args);

  // The text value of `key` in the first item of `resource`; empty when
  // missing or not a string.
  static std::string field(const Envelope& env, const std::string& resource, const std::string& key);

  struct Cached {
    std::string a, b, err;
    Clock::time_point expires;
  };
  void remember(const std::string& key, std::chrono::milliseconds ttl, std::string a, std::string b, std::string err);
  std::optional<Cached> recall(const std::string& key);

  static constexpr const char* errUnreachable = "the broker is not reachable";
  static constexpr const char* errUnreadable = "unreadable answer from the broker";

 private:
  // The outcome of a question as an error text: the call's error, or the
  // refusal's key, or empty.
  static std::string outcome(const Exchange& x);
  void pause(std::chrono::milliseconds d);

  std::mutex mu_;
  std::optional<std::unordered_map<std::string, Cached>> cache_;
};

}  // namespace bastion
