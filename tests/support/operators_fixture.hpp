// A fresh schema per test and the program run in JSON mode.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

class OperatorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("operators"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
  }

  struct Run {
    int exit;
    text::json env;
  };
  Run run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--output=json");
    auto r = testing_support::RunTavrion(args, input);
    text::json env;
    try {
      env = testing_support::Envelope(r);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no envelope: " << r.out << r.err;
    }
    return {r.exitCode, env};
  }
  // The item list of a successful run.
  text::json ok(std::vector<std::string> args, const std::string& input = "") {
    Run r = run(args, input);
    EXPECT_EQ(r.exit, 0) << r.env.dump();
    EXPECT_TRUE(r.env.value("success", false)) << r.env.dump();
    if (!r.env.contains("results")) return text::json::array();
    return r.env["results"].begin().value();
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  // Every row of the tables a command may write, to compare before and after
  // a refused call.
  std::string snapshot() {
    std::string s;
    for (const char* t : {"users", "audit_log", "operator_keys", "notifications", "webhook_deliveries"})
      for (const auto& r : db->Query(std::string("SELECT * FROM ") + t)) {
        s += t;
        for (std::size_t i = 0; i < r.size(); ++i) s += "|" + r.OptStr(i).value_or("NULL");
        s += "\n";
      }
    return s;
  }
  void expectRefused(const std::vector<std::string>& args, const std::string& input, const std::string& code,
                     const std::string& key, const std::string& msg, bool writesAudit = false) {
    std::string before = snapshot();
    int64_t audits = count("SELECT COUNT(*) FROM audit_log");
    Run r = run(args, input);
    std::string where = args[0] + " " + (args.size() > 1 ? args[1] : "") + " " + (args.size() > 2 ? args[2] : "");
    EXPECT_EQ(r.exit, 1) << where;
    EXPECT_EQ(r.env.value("success", true), false) << where;
    EXPECT_EQ(r.env["errors"]["code"], code) << where;
    EXPECT_EQ(r.env["errors"]["key"], key) << where;
    if (!msg.empty()) {
      EXPECT_EQ(r.env["errors"]["msg"], msg) << where;
    }
    if (writesAudit) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audits + 1) << where;
    } else {
      EXPECT_EQ(snapshot(), before) << where;
    }
  }
  // An operator with a known password hash.
  std::string createUser(const std::string& name, const std::string& role = "admin") {
    auto items = ok({"user", "create", "--username=" + name, "--email=" + name + "@x", "--role=" + role});
    return items[0]["password"];
  }

  static inline testing_support::TestDatabase* database = nullptr;
  std::unique_ptr<store::Db> db;
};
