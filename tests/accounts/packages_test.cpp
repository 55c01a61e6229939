// The package and account functions straight on the database, with the
// Linux side a fake: the rules that need no whole run of the program.
#include <gtest/gtest.h>

#include <set>

#include "accounts/account.hpp"
#include "accounts/packages.hpp"
#include "core/apperror/app_error.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("packages"); }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
    db->Exec("DELETE FROM packages");
  }
  // Linux users kept in a set.
  accounts::SystemUsers fakeUsers() {
    return {[this](const std::string& a) { linux.insert(a); }, [this](const std::string& a) { linux.erase(a); },
            [this](const std::string& a) { return linux.count(a) > 0; }};
  }
  std::string packageOf(const std::string& account) {
    auto r = db->QueryRow("SELECT p.name FROM accounts a LEFT JOIN packages p ON p.id = a.package_id "
                          "WHERE a.username = ?",
                          {account});
    return r ? r->Str(0) : "<no account>";
  }

  static inline testing_support::TestDatabase* database = nullptr;
  std::unique_ptr<store::Db> db;
  std::set<std::string> linux;
  auth::Caller caller;
};

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.Key + ": " + e.Msg;
  }
  return "";
}

}  // namespace

TEST(PackageLimits, AtTheirBounds) {
  using accounts::Limits;
  struct {
    Limits limits;
    std::string want;
  } cases[] = {
      {{0, 0, 0}, ""},
      {{accounts::maxServersLimit, accounts::diskMBLimit, accounts::maxOperatorsLimit}, ""},
      {{-1, 0, 0}, "invalid_limit: --max-servers is between 0 and 100000"},
      {{accounts::maxServersLimit + 1, 0, 0}, "invalid_limit: --max-servers is between 0 and 100000"},
      {{0, -1, 0}, "invalid_limit: --disk-mb is between 0 and 100000000"},
      {{0, accounts::diskMBLimit + 1, 0}, "invalid_limit: --disk-mb is between 0 and 100000000"},
      {{0, 0, -1}, "invalid_limit: --max-operators is between 0 and 100000"},
      {{0, 0, accounts::maxOperatorsLimit + 1}, "invalid_limit: --max-operators is between 0 and 100000"},
      // The first limit out of range is the one named.
      {{-1, -1, -1}, "invalid_limit: --max-servers is between 0 and 100000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { accounts::checkPackageLimits(c.limits); }), c.want)
        << c.limits.maxServers << " " << c.limits.diskMB << " " << c.limits.maxOperators;
}

TEST(PackageNames, Shapes) {
  const std::string bad = "invalid_name: --name must be 1-50 characters: letters, digits, dash, underscore";
  struct {
    std::string name, want;
  } cases[] = {
      {"a", ""}, {std::string(50, 'x'), ""}, {"Gold_2-b", ""}, {"", "name_required: --name is required"},
      {std::string(51, 'x'), bad}, {"gold plan", bad}, {"gold.plan", bad}, {"g\xc3\xa9", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { accounts::checkPackageName(c.name); }), c.want) << c.name;
}

TEST_F(Packages, AnAccountWithoutAPackageGetsTheDefaultOneWhenItExists) {
  accounts::createAccount(*db, caller, fakeUsers(), "early", "e@x", "", "pw", "hash");
  EXPECT_EQ(packageOf("early"), "");  // no default package yet: none
  accounts::createPackage(*db, caller, accounts::defaultPackage, {});
  accounts::createPackage(*db, caller, "gold", {5, 0, 0});
  accounts::createAccount(*db, caller, fakeUsers(), "late", "l@x", "", "pw", "hash");
  accounts::createAccount(*db, caller, fakeUsers(), "rich", "r@x", "gold", "pw", "hash");
  EXPECT_EQ(packageOf("late"), "default");
  EXPECT_EQ(packageOf("rich"), "gold");
  EXPECT_EQ(refusal([&] { accounts::createAccount(*db, caller, fakeUsers(), "lost", "x@x", "silver", "pw", "h"); }),
            "package_not_found: no package named \"silver\"");
  EXPECT_EQ(packageOf("lost"), "<no account>");
  EXPECT_EQ(linux, (std::set<std::string>{"early", "late", "rich"}));

  // The default package is never deleted; one in use neither.
  EXPECT_NE(refusal([&] { accounts::deletePackage(*db, caller, accounts::defaultPackage); }), "");
  EXPECT_NE(refusal([&] { accounts::deletePackage(*db, caller, "gold"); }), "");
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM packages")->Int(0), 2);
}
