#include "sysuser/sysuser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "fake_runner.hpp"
#include "support.hpp"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;

// A user database of our own: `useradd` adds the user (and its home, as -m
// does), `userdel` removes both. Owners are our own ids, so chown works
// without touching anyone else's.
struct UserHost {
  FakeRunner runner;
  std::map<std::string, sysuser::Ids> users;
  int sleeps = 0;
  sysuser::Host host() {
    sysuser::Host h;
    h.run = runner.runner();
    h.lookup = [this](const std::string& u) -> std::optional<sysuser::Ids> {
      auto it = users.find(u);
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 300);
      ++sleeps;
    };
    return h;
  }
  UserHost() {
    runner.on("useradd", "", [this](const proc::Call& c) {
      users[c.args.back()] = {::getuid(), ::getgid()};
      std::filesystem::create_directories(c.args[2]);
      ::chmod(c.args[2].c_str(), 0755);
      proc::Ran r;
      r.started = true;
      r.exitCode = 0;
      return r;
    });
    runner.on("userdel", "", [this](const proc::Call& c) {
      users.erase(c.args.back());
      proc::Ran r;
      r.started = true;
      r.exitCode = 0;
      return r;
    });
  }
};

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Sysuser, CreateRunsUseraddOnceAndRepairsTheHome) {
  TempDir root;
  UserHost f;
  auto h = f.host();
  {
    // A root shell's umask narrows nothing: the customers' users pass
    // through the accounts folder to their homes.
    testing_support::Umask mask(077);
    sysuser::Create(h, root.path(), "acme");
  }
  ASSERT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(f.runner.calls()[0], "useradd -m -d " + root.file("accounts/acme") +
                                     " -K HOME_MODE=0700 -s /usr/sbin/nologin -c Tavrion customer account tc-acme");
  EXPECT_EQ(f.runner.fullCalls[0].args[8], "Tavrion customer account");
  EXPECT_EQ(modeOf(root.file("accounts")), 0711u);
  EXPECT_EQ(modeOf(root.file("accounts/acme")), 0700u);

  // Complete already: no useradd, the mode is reset; a removed home comes back.
  ::chmod(root.file("accounts/acme").c_str(), 0755);
  sysuser::Create(h, root.path(), "acme");
  EXPECT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(modeOf(root.file("accounts/acme")), 0700u);
  std::filesystem::remove_all(root.file("accounts/acme"));
  sysuser::Create(h, root.path(), "acme");
  EXPECT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(modeOf(root.file("accounts/acme")), 0700u);
}

TEST(Sysuser, ExistingAccountsDirectoryKeepsItsMode) {
  TempDir root;
  std::filesystem::create_directories(root.file("accounts"));
  ::chmod(root.file("accounts").c_str(), 0750);
  UserHost f;
  sysuser::Create(f.host(), root.path(), "ab");
  EXPECT_EQ(modeOf(root.file("accounts")), 0750u);
}

TEST(Sysuser, BadNamesRunNothing) {
  TempDir root;
  UserHost f;
  for (std::string name : {std::string(29, 'a'), std::string("Acme"), std::string("ac-me"), std::string("ac.me"),
                           std::string("a"), std::string("")}) {
    try {
      sysuser::Create(f.host(), root.path(), name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid account name");
    }
    EXPECT_THROW(sysuser::Delete(f.host(), name), std::runtime_error);
  }
  EXPECT_TRUE(f.runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root.file("accounts")));
  sysuser::Create(f.host(), root.path(), std::string(28, 'a'));
  EXPECT_EQ(f.runner.calls().size(), 1u);
}

TEST(Sysuser, DeleteOnlyAnExistingUser) {
  UserHost f;
  sysuser::Delete(f.host(), "ghost");
  EXPECT_TRUE(f.runner.calls().empty());
  f.users["tc-acme"] = {1, 1};
  sysuser::Delete(f.host(), "acme");
  ASSERT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(f.runner.calls()[0], "userdel -r tc-acme");
  EXPECT_THROW(sysuser::Lookup(f.host(), "acme"), std::runtime_error);
}

TEST(Sysuser, RunLockedRepeatsOnlyLockFailures) {
  UserHost f;
  f.runner.on("useradd", "", "\n  cannot lock /etc/passwd; try again later.\n", 10);
  try {
    sysuser::runLocked(f.host(), "useradd", {"x"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "useradd: exit status 10: cannot lock /etc/passwd; try again later.");
  }
  EXPECT_EQ(f.runner.calls().size(), 10u);
  EXPECT_EQ(f.sleeps, 10);

  UserHost g;
  g.runner.on("userdel", "", "userdel: user busy\n", 8);
  EXPECT_THROW(sysuser::runLocked(g.host(), "userdel", {"-r", "tc-a"}), std::runtime_error);
  EXPECT_EQ(g.runner.calls().size(), 1u);
  EXPECT_EQ(g.sleeps, 0);

  // A failed Create leaves what useradd made and reports the program's words.
  TempDir root;
  UserHost h;
  h.runner.on("useradd", "", "useradd: group tc-acme exists\n", 9);
  try {
    sysuser::Create(h.host(), root.path(), "acme");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "useradd: exit status 9: useradd: group tc-acme exists");
  }
}

}  // namespace
