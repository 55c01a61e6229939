// A fresh schema per test, accounts and sessions made directly in the
// database, and a connection seam that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "auth/password.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "core/totp/totp.hpp"
#include "portal/session.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

// The second-factor secret of the tests' accounts, and the moment their
// codes are checked at.
inline constexpr const char* theSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
inline const totp::Clock::time_point t0 = totp::Clock::time_point(std::chrono::seconds(1700000000));
inline const int64_t step0 = totp::StepAt(t0);

class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("portal");
    passwordHash = new std::string(auth::hashPassword("right horse"));
  }
  static void TearDownTestSuite() {
    delete database;
    delete passwordHash;
  }
  void SetUp() override {
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
    connects = 0;
    connectFails = false;
  }

  // The seam the package opens its connections through.
  portal::Connect connect() {
    return [this] {
      ++connects;
      if (connectFails) throw store::DbError(2003, "Can't connect to MySQL server");
      return store::Open();
    };
  }

  void addAccount(const std::string& id, const std::string& name, const std::string& role = "manager",
                  const std::optional<std::string>& totp = std::nullopt, const std::string& state = "enable") {
    db->Exec("INSERT INTO accounts (id, username, email, password, state, role, totp) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {id, name, name + "@x", *passwordHash, state, role, totp});
  }
  // A session row whose times lie the given seconds back on the database's clock.
  std::string addSession(const std::string& accountId, bool verified = true, int createdAgo = 0, int usedAgo = 0) {
    std::string token = secret::GenerateAlphanumeric(48);
    db->Exec("INSERT INTO portal_sessions (token_hash, account_id, verified, created_at, last_used_at)"
             " VALUES (?, ?, ?, NOW() - INTERVAL ? SECOND, NOW() - INTERVAL ? SECOND)",
             {secret::Hash(token), accountId, verified, createdAgo, usedAgo});
    return token;
  }
  bool sessionExists(const std::string& token) {
    return count("SELECT COUNT(*) FROM portal_sessions WHERE token_hash = ?", {secret::Hash(token)}) == 1;
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  int64_t audits(const std::string& action, const std::string& target, const std::string& detail) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ? AND BINARY target = ? AND detail = ?",
                 {action, target, detail});
  }
  // The account lock as the commands hold it, through the counting seam.
  portal::Locked locked() {
    return [this](const std::string& accountId, const std::function<void()>& body) {
      portal::AccountLock lock = portal::lockAccount(connect(), accountId);
      body();
    };
  }
  // A server of the account (`device`: owned by it, else only assigned).
  void addServer(const std::string& id, const std::string& name, const std::string& accountId, bool device = true,
                 bool enrolled = true, const std::string& caps = "restart_service,shell") {
    db->Exec("INSERT INTO servers (id, name, account_id, capabilities, enrolled_at, last_seen_at)"
             " VALUES (?, ?, ?, ?, IF(?, NOW(), NULL), IF(?, NOW(), NULL))",
             {id, name, device ? std::optional<std::string>(accountId) : std::nullopt, caps, enrolled, enrolled});
    db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES (?, ?)", {accountId, id});
  }
  // One row of a table of checks: what `run` ends with (the key of its
  // refusal, "" for success) and how often it connected, the database up
  // or down.
  struct Check {
    const char* what;
    std::function<void()> run;
    bool dbDown;
    std::string key;
    int connects;
  };
  void expectChecks(const std::vector<Check>& cases) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      connects = 0;
      connectFails = c.dbDown;
      EXPECT_EQ(keyOf(c.run), c.key);
      EXPECT_EQ(connects, c.connects);
    }
    connectFails = false;
  }
  // Runs `n` copies of `f` at once, each on connections of its own as the
  // separate processes are, holding the lock as the commands do; how many
  // ended with each key.
  std::map<std::string, int> race(int n,
                                  const std::function<void(int, const portal::Connect&, const portal::Locked&)>& f) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < n; ++i)
      runs.push_back(std::async(std::launch::async, [&f, i] {
        store::InitThread();
        portal::Connect plain = [] { return store::Open(); };
        portal::Locked hold = [&](const std::string& id, const std::function<void()>& body) {
          portal::AccountLock lock = portal::lockAccount(plain, id);
          body();
        };
        std::string key = keyOf([&] { f(i, plain, hold); });
        store::EndThread();
        return key;
      }));
    std::map<std::string, int> keys;
    for (auto& r : runs) ++keys[r.get()];
    return keys;
  }
  // The key of the AppError that `f` throws, or "" when it returns.
  template <class F>
  static std::string keyOf(F&& f) {
    try {
      f();
      return "";
    } catch (const AppError& e) {
      return e.Key;
    }
  }

  static inline testing_support::TestDatabase* database = nullptr;
  static inline std::string* passwordHash = nullptr;
  std::unique_ptr<store::Db> db;
  int connects = 0;
  bool connectFails = false;
  auth::Caller customer{"user:acme", "203.0.113.7", "admin", ""};
};
