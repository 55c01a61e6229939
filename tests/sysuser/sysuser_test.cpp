#include "sysuser/sysuser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/text/text.hpp"
#include "fake_runner.hpp"
#include "support.hpp"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;

// A user database of our own: `useradd` adds the user as its arguments
// describe it (and its home, as -m does), `userdel` removes the user only.
// Owners are our own ids, so chown works without touching anyone else's.
struct UserHost {
  FakeRunner runner;
  std::map<std::string, sysuser::Entry> users;
  int sleeps = 0;
  sysuser::Host host() {
    sysuser::Host h;
    h.run = runner.runner();
    h.lookup = [this](const std::string& u) -> std::optional<sysuser::Entry> {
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
      users[c.args.back()] = {{::getuid(), ::getgid()}, c.args[8], c.args[2], c.args[6]};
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
  // A user made by someone else: its own home and a login shell.
  void foreign(const std::string& user) { users[user] = {{::getuid(), ::getgid()}, "", "/home/" + user, "/bin/bash"}; }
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
    EXPECT_THROW(sysuser::Delete(f.host(), root.path(), name), std::runtime_error);
  }
  EXPECT_TRUE(f.runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root.file("accounts")));
  sysuser::Create(f.host(), root.path(), std::string(28, 'a'));
  EXPECT_EQ(f.runner.calls().size(), 1u);
}

TEST(Sysuser, DeleteOnlyAnExistingUser) {
  UserHost f;
  sysuser::Delete(f.host(), "/nonexistent", "ghost");
  EXPECT_TRUE(f.runner.calls().empty());
  TempDir root;
  f.users["tc-acme"] = {{1, 1}, sysuser::userComment, root.file("accounts/acme"), sysuser::loginShell};
  sysuser::Delete(f.host(), root.path(), "acme");
  ASSERT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(f.runner.calls()[0], "userdel tc-acme");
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

// The owner a fake user gets: another id where we may give one (root), so
// that a chown that reached the wrong file shows.
sysuser::Ids otherIds() {
  if (::geteuid() == 0) return {4242, 4242};
  return {::getuid(), ::getgid()};
}

struct Owner {
  uid_t uid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
Owner ownerOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode & 07777};
}

// Whatever stands at the home's name that is not a folder is refused with
// the system's word for it, and nothing it points to is changed: not a
// link's target (the owner and mode of another folder), not a file.
TEST(Sysuser, AHomeThatIsNotAFolderIsRefusedAndNothingItNamesChanges) {
  TempDir root;
  UserHost f;
  auto h = f.host();
  sysuser::Create(h, root.path(), "acme");
  f.users["tc-acme"].ids = otherIds();
  const std::string home = root.file("accounts/acme");
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(root.file("elsewhere"));
  ::chmod(root.file("elsewhere").c_str(), 0755);
  root.write("elsewhere/data", "x");
  const Owner before = ownerOf(root.file("elsewhere"));
  std::filesystem::create_directory_symlink(root.file("elsewhere"), home);
  try {
    sysuser::Create(h, root.path(), "acme");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), home + ": Not a directory");
  }
  EXPECT_EQ(ownerOf(root.file("elsewhere")), before);

  // A file, a link to a file, a FIFO: refused before a user is made.
  std::size_t runs = f.runner.calls().size();
  root.write("secret", "s");
  ::chmod(root.file("secret").c_str(), 0600);
  const Owner secret = ownerOf(root.file("secret"));
  std::filesystem::create_symlink(root.file("secret"), root.file("accounts/ln"));
  root.write("accounts/file", "f");
  ASSERT_EQ(::mkfifo(root.file("accounts/fifo").c_str(), 0644), 0);
  for (const char* name : {"ln", "file", "fifo"}) {
    try {
      sysuser::Create(h, root.path(), name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), root.file("accounts/") + name + ": Not a directory");
    }
  }
  EXPECT_EQ(f.runner.calls().size(), runs);
  EXPECT_EQ(ownerOf(root.file("secret")), secret);

  // Removing the account takes the link away, not what it points to.
  sysuser::Delete(h, root.path(), "acme");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home)));
  EXPECT_EQ(testing_support::ReadFile(root.file("elsewhere/data")), "x");
  EXPECT_EQ(ownerOf(root.file("elsewhere")), before);
  sysuser::Delete(h, root.path(), "ln");
  EXPECT_EQ(testing_support::ReadFile(root.file("secret")), "s");
}

// The home goes with everything in it, however deep, and no link inside it
// is followed: what the links name outside stays whole.
TEST(Sysuser, DeleteRemovesTheHomeItselfAndNeverFollowsALink) {
  TempDir root;
  UserHost f;
  auto h = f.host();
  sysuser::Create(h, root.path(), "acme");
  const std::string home = root.file("accounts/acme");
  std::filesystem::create_directories(root.file("keep/inner"));
  root.write("keep/inner/file", "k");
  std::string deep = home;
  for (int i = 0; i < 200; ++i) deep += "/d";
  std::filesystem::create_directories(deep);
  root.write("accounts/acme/top", "t");
  std::filesystem::create_directory_symlink(root.file("keep"), home + "/d/d/tokeep");
  std::filesystem::create_symlink(root.file("keep/inner/file"), deep + "/tofile");
  ASSERT_EQ(::mkfifo((home + "/d/fifo").c_str(), 0600), 0);
  f.runner.fullCalls.clear();
  sysuser::Delete(h, root.path(), "acme");
  ASSERT_EQ(f.runner.fullCalls.size(), 1u);
  EXPECT_EQ(f.runner.fullCalls[0].program, "userdel");
  EXPECT_EQ(f.runner.fullCalls[0].args, std::vector<std::string>{"tc-acme"});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home)));
  EXPECT_EQ(testing_support::ReadFile(root.file("keep/inner/file")), "k");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.file("accounts"))) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// A user of the name is taken only as this system's useradd made it (what
// a Create ended before its row leaves); any other is refused as it is,
// with nothing run and no home made, and Delete leaves it alone too.
TEST(Sysuser, OnlyThisSystemsOwnUserIsTaken) {
  TempDir root;
  const std::string home = root.file("accounts/acme");
  struct {
    std::string comment, home, shell;
  } others[] = {
      {"", "/home/tc-acme", "/bin/bash"},
      {sysuser::userComment, home, "/bin/bash"},
      {sysuser::userComment, "/home/tc-acme", sysuser::loginShell},
      {"Tavrion customer account, made by hand", home, sysuser::loginShell},
  };
  for (const auto& o : others) {
    UserHost f;
    f.users["tc-acme"] = {{1, 1}, o.comment, o.home, o.shell};
    const std::string want = "user tc-acme exists and is not a customer account's: comment " +
                             text::Quote(o.comment) + ", home " + text::Quote(o.home) + ", shell " +
                             text::Quote(o.shell);
    try {
      sysuser::Create(f.host(), root.path(), "acme");
      ADD_FAILURE() << o.comment << o.home << o.shell;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_TRUE(f.runner.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(home));

    // The account's home goes; the user, and any home of its own, stays.
    std::filesystem::create_directories(home);
    try {
      sysuser::Delete(f.host(), root.path(), "acme");
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_TRUE(f.runner.calls().empty());
    EXPECT_TRUE(f.users.count("tc-acme"));
    EXPECT_FALSE(std::filesystem::exists(home));
  }

  UserHost f;
  f.users["tc-acme"] = {otherIds(), sysuser::userComment, root.path() + "//accounts/./acme", sysuser::loginShell};
  sysuser::Create(f.host(), root.path(), "acme");
  EXPECT_TRUE(f.runner.calls().empty());
  EXPECT_EQ(ownerOf(home), (Owner{otherIds().uid, 0700}));
}

// A user that userdel cannot remove (a process runs as it) keeps its home
// where it was, content and all.
TEST(Sysuser, AUserThatCannotGoKeepsItsHome) {
  TempDir root;
  UserHost f;
  sysuser::Create(f.host(), root.path(), "acme");
  f.users["tc-acme"].ids = otherIds();
  sysuser::Create(f.host(), root.path(), "acme");
  root.write("accounts/acme/data", "d");
  f.runner.on("userdel", "", "userdel: user tc-acme is currently used by process 7\n", 8);
  try {
    sysuser::Delete(f.host(), root.path(), "acme");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "userdel: exit status 8: userdel: user tc-acme is currently used by process 7");
  }
  EXPECT_EQ(testing_support::ReadFile(root.file("accounts/acme/data")), "d");
  EXPECT_EQ(ownerOf(root.file("accounts/acme")), (Owner{otherIds().uid, 0700}));
  EXPECT_FALSE(std::filesystem::exists(root.file("accounts/.acme.removed")));
}

// What a removal ended midway leaves (the home set aside, or the home of a
// user already gone) is cleared by the next Create or Delete of the name:
// a new account of the name never finds the old one's files.
TEST(Sysuser, TheNextRunClearsWhatACutRemovalLeft) {
  TempDir root;
  UserHost f;
  std::filesystem::create_directories(root.file("accounts/.acme.removed/sub"));
  root.write("accounts/.acme.removed/sub/old", "o");
  sysuser::Create(f.host(), root.path(), "acme");
  EXPECT_FALSE(std::filesystem::exists(root.file("accounts/.acme.removed")));
  EXPECT_TRUE(std::filesystem::is_empty(root.file("accounts/acme")));

  std::filesystem::create_directories(root.file("accounts/.acme.removed"));
  sysuser::Delete(f.host(), root.path(), "acme");
  f.runner.fullCalls.clear();
  std::filesystem::create_directories(root.file("accounts/acme"));
  root.write("accounts/acme/old", "o");
  sysuser::Delete(f.host(), root.path(), "acme");
  EXPECT_TRUE(f.runner.fullCalls.empty());
  EXPECT_TRUE(std::filesystem::is_empty(root.file("accounts")));
}

}  // namespace
