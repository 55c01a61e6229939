// A migrated database and the shortcuts the fleet tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace fleet_test {

using text::json;

struct Answer {
  int exit;
  json env;
};

using testing_support::RunTavrion;

namespace detail {
inline Answer parse(const proc::Result& r) {
  json env = text::ParseJSON(r.out);
  return {r.exitCode, env.is_discarded() ? json() : env};
}
}  // namespace detail

// In process: `db migrate` run as root would also write the host's cron file.
inline void Migrate() { testing_support::ApplySchema(); }

inline Answer ApiExecRaw(const std::string& input) { return detail::parse(RunTavrion({"api", "exec", "--output=json"}, input)); }
inline Answer ApiExec(const json& request) { return ApiExecRaw(request.dump()); }

inline Answer Tavrion(std::vector<std::string> args) {
  args.push_back("--output=json");
  return detail::parse(RunTavrion(args));
}

inline std::string ErrorKey(const json& env) {
  if (!env.is_object()) return "<no envelope>";
  if (env.value("success", false)) return "";
  return env["errors"].value("key", "");
}

inline std::string EnrolServer(const std::string& name) {
  Answer c = Tavrion({"fleet", "create", "--name=" + name});
  EXPECT_EQ(ErrorKey(c.env), "") << c.env;
  std::string code = c.env["results"]["server"][0]["enrol_code"];
  Answer e = ApiExec(json{{"command", "agent"}, {"action", "enrol"}, {"remote_ip", "192.0.2.1"},
                          {"data", {{"code", code}, {"hostname", name + ".example"}}}});
  EXPECT_EQ(ErrorKey(e.env), "") << e.env;
  return e.env["results"]["agent"][0]["token"];
}

// A database of its own for a suite (`Suite::databaseName`), emptied of
// servers and notifications before each test, with one administrator to
// notify, and the current time to whole seconds.
template <class Suite>
class NotifiedFleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new testing_support::TestDatabase(Suite::databaseName);
    Migrate();
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
  }

  void SetUp() override {
    db.Exec("DELETE FROM servers");
    db.Exec("DELETE FROM notifications");
    db.Exec("DELETE FROM users");
    db.Exec("INSERT INTO users (id, username, email, password, role) VALUES ('u1', 'ops', 'o@x', 'x', 'admin')");
  }

  store::Db db = store::Open();
  store::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(store::Now()));

 private:
  static inline testing_support::TestDatabase* database_ = nullptr;
};

}  // namespace fleet_test
