// Host commands run in this process over fake hosts, in JSON mode, with the
// private database for their audit rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "cmd/frame.hpp"
#include "fake_runner.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

class HostCommands : public ::testing::Test {
 protected:
  // The schema once per suite: these commands write only audit rows, and
  // read only the servers table.
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("hostcmd");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    db = std::make_unique<store::Db>(store::Open());
    db->Exec("DELETE FROM audit_log");
    db->Exec("DELETE FROM servers");
    cmd::settings() = cmd::Settings{};
    cmd::settings().outputFormat = "json";
    cmd::settings().auditActor = "admin:alice";
    cmd::settings().auditIP = "192.0.2.9";
  }
  void TearDown() override { cmd::settings() = cmd::Settings{}; }

  struct Outcome {
    text::json env;  // the success envelope, or null
    std::string key;  // the AppError's key, or empty
    std::string msg;
    text::json item() const { return env.is_null() ? text::json() : env["results"].begin().value().at(0); }
  };

  template <class F>
  static Outcome run(F f) {
    Outcome o;
    testing::internal::CaptureStdout();
    try {
      f();
    } catch (const AppError& e) {
      o.key = e.Key;
      o.msg = e.Msg;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (o.key.empty()) o.env = text::ParseJSONOrThrow(out);
    return o;
  }

  // The audit rows: actor, ip, action, target, detail.
  std::vector<std::vector<std::string>> auditRows() {
    std::vector<std::vector<std::string>> out;
    for (auto& r : db->Query("SELECT actor, ip, action, target, detail FROM audit_log ORDER BY id"))
      out.push_back({r.Str(std::size_t{0}), r.Str(1), r.Str(2), r.Str(3), r.Str(4)});
    return out;
  }
  std::vector<std::string> row(std::string action, std::string target, std::string detail) {
    return {"admin:alice", "192.0.2.9", std::move(action), std::move(target), std::move(detail)};
  }

  // The database out of reach while it lives.
  struct Unreachable {
    std::string saved;
    Unreachable() {
      const char* p = std::getenv("TAVRION_DB_PORT");
      saved = p ? p : "";
      ::setenv("TAVRION_DB_PORT", "1", 1);
    }
    ~Unreachable() { ::setenv("TAVRION_DB_PORT", saved.c_str(), 1); }
  };

  static testing_support::TestDatabase* database;
  std::unique_ptr<store::Db> db;
};
inline testing_support::TestDatabase* HostCommands::database = nullptr;
