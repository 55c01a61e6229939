// A broker backend that answers from memory and notes what it was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bastion/backend.hpp"

namespace bastion_test {

class FakeBackend : public bastion::Backend {
 public:
  // login -> (identity, server)
  std::map<std::string, std::pair<std::string, std::string>> logins;
  // fingerprint -> owner
  std::map<std::string, std::string> keys;
  std::string code = "123456";
  std::string authorizeAnswer;
  // How long each access check takes (the real broker starts a program for
  // every question).
  std::chrono::milliseconds authorizeTakes{0};
  // Runs inside each key lookup, under the fake's lock.
  std::function<void()> onLookupKey;

  struct Ended {
    std::string id;
    int64_t bytes;
    std::string reason;
  };

  bastion::Login ResolveLogin(const std::string& login) override {
    std::lock_guard l(mu);
    ++resolves;
    auto it = logins.find(login);
    if (it == logins.end()) return {"", "", "invalid_login"};
    return {it->second.first, it->second.second, ""};
  }
  bastion::KeyOwner LookupKey(const std::string& fp, const std::string&) override {
    std::lock_guard l(mu);
    if (onLookupKey) onLookupKey();
    auto it = keys.find(fp);
    if (it == keys.end()) return {"", "unknown_key"};
    return {it->second, ""};
  }
  std::string VerifyCode(const std::string&, const std::string& c) override {
    std::lock_guard l(mu);
    codes.push_back(c);
    return c == code ? "" : "invalid_code";
  }
  std::string Authorize(const std::string&, const std::string&) override {
    std::this_thread::sleep_for(authorizeTakes);
    std::unique_lock l(mu);
    ++authorizes;
    cv.notify_all();
    cv.wait(l, [&] { return !gate; });
    return authorizeAnswer;
  }
  bastion::Started SessionStart(const std::string& op, const std::string& server, const std::string& ip,
                                const std::string& via) override {
    std::lock_guard l(mu);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++started);
    starts.push_back(op + " " + server + " " + ip + " " + via);
    return {id, ""};
  }
  void SessionEnd(const std::string& id, int64_t bytes, const std::string& reason) override {
    std::lock_guard l(mu);
    ended.push_back({id, bytes, reason});
    cv.notify_all();
  }
  bastion::AgentServer AgentAuth(const std::string& token) override {
    std::lock_guard l(mu);
    auto it = agents.find(token);
    if (it == agents.end()) return {"", "invalid_token"};
    return {it->second, ""};
  }
  // Single-use tokens: each is spent by its first use.
  bastion::WebGrant WebConsume(const std::string& token, const std::string& ip) override {
    return spend(webTokens, token, ip);
  }
  bastion::ObserveGrant ObserveConsume(const std::string& token, const std::string& ip) override {
    std::lock_guard l(mu);
    consumedFrom.push_back(ip);
    auto it = observeTokens.find(token);
    if (it == observeTokens.end()) return {"", "", "invalid_token"};
    auto g = it->second;
    observeTokens.erase(it);
    return {g.first, g.second, ""};
  }
  bastion::WebGrant FilesConsume(const std::string& token, const std::string& ip) override {
    return spend(filesTokens, token, ip);
  }
  // The id SessionStart gave last.
  std::string lastID() {
    std::lock_guard l(mu);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", started);
    return id;
  }

  // Holds every Authorize until opened.
  void close() {
    std::lock_guard l(mu);
    gate = true;
  }
  void open() {
    std::lock_guard l(mu);
    gate = false;
    cv.notify_all();
  }
  bool waitAuthorizes(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return authorizes >= n; });
  }
  // Copies taken under the lock: a test reads them while connection
  // threads may still be writing.
  std::vector<std::string> seenCodes() {
    std::lock_guard l(mu);
    return codes;
  }
  std::vector<std::string> seenStarts() {
    std::lock_guard l(mu);
    return starts;
  }
  int seenResolves() {
    std::lock_guard l(mu);
    return resolves;
  }
  bool waitEnded(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return ended.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gate = false;
  int resolves = 0, authorizes = 0, started = 0;
  std::vector<std::string> codes, starts;
  std::vector<Ended> ended;
  std::map<std::string, std::string> agents;  // token -> server
  // token -> (operator, server) and token -> (administrator, session)
  std::map<std::string, std::pair<std::string, std::string>> webTokens, filesTokens, observeTokens;
  std::vector<std::string> consumedFrom;  // the addresses tokens were spent from

 private:
  bastion::WebGrant spend(std::map<std::string, std::pair<std::string, std::string>>& m, const std::string& token,
                          const std::string& ip) {
    std::lock_guard l(mu);
    consumedFrom.push_back(ip);
    auto it = m.find(token);
    if (it == m.end()) return {"", "", "invalid_token"};
    auto g = it->second;
    m.erase(it);
    return {g.first, g.second, ""};
  }
};

}  // namespace bastion_test
