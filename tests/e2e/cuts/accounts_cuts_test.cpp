// `account delete` ended between the steps that remove an account's Linux
// side: its home is set aside and made root's alone before the user goes,
// so a cut never leaves a home of the freed user id at the account's name,
// nor one another user of that id could enter; the next creation of the
// name clears what was set aside, and the new account's home is its own,
// without the old files. The runs drive the real useradd and userdel on
// the user database of this program's root, which goes with it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "config/config.hpp"
#include "core/proc/host.hpp"
#include "cuts.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"

namespace accounts_cuts {

namespace fs = std::filesystem;
// The install root every run of this program sees: the test's own runs
// make only folders below it, so that no run of another table finds
// another root.
std::string accounts() { return config::Root() + "/accounts"; }

std::optional<uid_t> uidOf(const char* user) {
  struct passwd* pw = ::getpwnam(user);
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

class AccountCuts : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("account_cuts");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    CUTS_REQUIRE_CUT_POINTS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (proc::LookPath("useradd").empty() || proc::LookPath("userdel").empty())
      GTEST_SKIP() << "needs useradd and userdel";
    // Its /etc is a copy in memory and its install roots tmpfs of its own.
    if (!std::getenv("TAVRION_PRIVATE_ROOT")) GTEST_SKIP() << "not in a root of its own";
    cuts::AdoptOrphans();
    db.emplace(store::Open());
  }
  void TearDown() override {
    if (db) testing_support::RunTavrion({"account", "delete", "--username=cutrow"});
    std::error_code ec;
    fs::remove_all(accounts(), ec);
  }
  int run(const std::vector<std::string>& args) {
    auto r = testing_support::RunTavrion(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode;
  }

  testing_support::TempDir dir;
  std::optional<store::Db> db;
  static inline testing_support::TestDatabase* database = nullptr;
};

TEST_F(AccountCuts, DeleteLeavesNoHomeOfTheFreedUserAndTheNextCreateStartsClean) {
  struct {
    const char* place;
    bool userGone;
  } rows[] = {{"account.home_set_aside", false}, {"account.user_deleted", true}};
  const std::string home = accounts() + "/cutrow", aside = accounts() + "/.cutrow.removed";
  for (const auto& row : rows)
    for (const auto& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(std::string(row.place) + ":" + sig.name);
      if (run({"account", "create", "--username=cutrow", "--email=cutrow@x"}) != 0) return;
      std::ofstream(home + "/data") << "the old account's";
      const uid_t uid = uidOf("tc-cutrow").value_or(0);

      auto c = cuts::RunCut({"account", "delete", "--username=cutrow", "--output=json"}, row.place, sig,
                            dir.file("mark"));
      cuts::ExpectCut(c, row.place, sig);
      // The row went first; the home's name is free, and what was set
      // aside is root's alone, whether its user is still there or not.
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM accounts")->Int(0), 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
      struct stat st;
      ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(!uidOf("tc-cutrow"), row.userGone);

      // The next account of the name: a home of its own, without the old files.
      if (run({"account", "create", "--username=cutrow", "--email=cutrow@x"}) != 0) return;
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
      EXPECT_FALSE(fs::exists(home + "/data"));
      ASSERT_EQ(::lstat(home.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uidOf("tc-cutrow").value_or(0));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      if (!row.userGone) {
        EXPECT_EQ(uidOf("tc-cutrow"), uid);
      }
      EXPECT_TRUE(cuts::Leftovers().empty());
      run({"account", "delete", "--username=cutrow"});
      EXPECT_FALSE(uidOf("tc-cutrow"));
      EXPECT_TRUE(fs::is_empty(accounts()));
    }
}

}  // namespace accounts_cuts
