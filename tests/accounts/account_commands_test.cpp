// The `package` and `account` commands as whole runs of the program. The
// account commands drive the real useradd and userdel, on the user
// database of this program's root, which goes with it: the users, homes and
// install root it makes never reach the host.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "blind_user.hpp"
#include "core/proc/host.hpp"
#include "core/text/text.hpp"
#include "child_process.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using json = text::json;

proc::Ran host(const std::string& program, std::vector<std::string> args) {
  proc::Call c;
  c.program = program;
  c.args = std::move(args);
  return proc::RunHost(c);
}

// Empty when the users and homes it makes stay in this program's root,
// else why not. Every test program runs in a root of its own whose /etc is
// a copy in memory (tavrion-test-root), so useradd's lock and files never
// reach the host; its install root is the empty tmpfs of that root.
std::string privateRoot() {
  static std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "needs root";
    if (proc::LookPath("useradd").empty() || proc::LookPath("userdel").empty()) return "needs useradd and userdel";
    if (!std::getenv("TAVRION_PRIVATE_ROOT")) return "not in a root of its own";
    std::filesystem::create_directories("/quillbar/tavrion");
    return "";
  }();
  return why;
}

class AccountCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database = new testing_support::TestDatabase("accountcmd"); }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    if (std::string why = privateRoot(); !why.empty()) GTEST_SKIP() << why;
    database->Reset();
    testing_support::ApplySchema();
    db = std::make_unique<store::Db>(store::Open());
    for (const auto& e : std::filesystem::directory_iterator("/quillbar/tavrion/accounts", ec)) {
      std::string name = e.path().filename();
      host("userdel", {"-r", "tc-" + name});
      std::filesystem::remove_all(e.path());
    }
  }

  struct Run {
    int exit;
    json env;
    std::string text;
  };
  // The text answer, then the envelope of a second run.
  Run run(std::vector<std::string> args) {
    auto t = testing_support::RunTavrion(args);
    Run r = runOnce(std::move(args));
    r.text = t.out + t.err;
    return r;
  }
  Run runOnce(std::vector<std::string> args) {
    args.push_back("--output=json");
    auto r = testing_support::RunTavrion(args);
    json env;
    try {
      env = testing_support::Envelope(r);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no envelope: " << r.out << r.err;
    }
    return {r.exitCode, env, ""};
  }
  json ok(const std::vector<std::string>& args) {
    Run r = runOnce(args);
    EXPECT_EQ(r.exit, 0) << r.env.dump();
    if (!r.env.contains("results")) return json::array();
    return r.env["results"].begin().value();
  }
  std::string text(const std::vector<std::string>& args) { return testing_support::RunTavrion(args).out; }
  void refused(const std::vector<std::string>& args, const std::string& code, const std::string& key,
               const std::string& msg = "") {
    std::string before = snapshot();
    Run r = runOnce(args);
    std::string where;
    for (const auto& a : args) where += a + " ";
    EXPECT_EQ(r.exit, 1) << where;
    EXPECT_EQ(r.env["errors"]["code"], code) << where;
    EXPECT_EQ(r.env["errors"]["key"], key) << where << r.env.dump();
    if (!msg.empty()) {
      EXPECT_EQ(r.env["errors"]["msg"], msg) << where;
    }
    EXPECT_EQ(snapshot(), before) << where;
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  std::string snapshot() {
    std::string s;
    for (const char* t : {"packages", "accounts", "account_servers", "portal_sessions", "audit_log"})
      for (const auto& r : db->Query(std::string("SELECT * FROM ") + t)) {
        s += t;
        for (std::size_t i = 0; i < r.size(); ++i) s += "|" + r.OptStr(i).value_or("NULL");
        s += "\n";
      }
    return s + linuxUsers();
  }
  // The customer users of the private user database, and their homes.
  static std::string linuxUsers() {
    std::ifstream in("/etc/passwd");
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("tc-", 0) == 0) out += line.substr(0, line.find(':')) + "\n";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/quillbar/tavrion/accounts", ec))
      out += "home " + e.path().filename().string() + "\n";
    return out;
  }
  std::string server(const std::string& name, std::optional<std::string> accountID = std::nullopt) {
    std::string id = "srv-" + name;
    db->Exec("INSERT INTO servers (id, name, account_id) VALUES (?, ?, ?)", {id, name, accountID});
    return id;
  }
  std::string accountID(const std::string& name) {
    return db->QueryRow("SELECT id FROM accounts WHERE username = ?", {name})->Str(0);
  }

  static inline testing_support::TestDatabase* database = nullptr;
  std::unique_ptr<store::Db> db;
  std::error_code ec;
};

TEST_F(AccountCommands, PackageLifecycleAndLimitsAtTheirBounds) {
  auto p = ok({"package", "create", "--name=default"});
  EXPECT_EQ(p[0]["max_servers"], 0);
  EXPECT_EQ(p[0]["id"].get<std::string>().size(), 36u);
  refused({"package", "create", "--name=default"}, "conflict", "package_already_exists",
          "the package \"default\" already exists");
  ok({"package", "create", "--name=" + std::string(50, 'b'), "--max-servers=100000", "--disk-mb=100000000",
      "--max-operators=100000"});
  ok({"package", "create", "--name=x"});
  const std::string badName = "--name must be 1-50 characters: letters, digits, dash, underscore";
  refused({"package", "create"}, "validation_error", "name_required", "--name is required");
  refused({"package", "create", "--name=-a"}, "validation_error", "invalid_name", badName);
  refused({"package", "create", "--name=_a"}, "validation_error", "invalid_name", badName);
  refused({"package", "create", "--name=" + std::string(51, 'b')}, "validation_error", "invalid_name", badName);
  refused({"package", "create", "--name=a b"}, "validation_error", "invalid_name", badName);
  refused({"package", "create", "--name=y", "--max-servers=100001"}, "validation_error", "invalid_limit",
          "--max-servers is between 0 and 100000");
  refused({"package", "create", "--name=y", "--disk-mb=-1"}, "validation_error", "invalid_limit",
          "--disk-mb is between 0 and 100000000");
  refused({"package", "create", "--name=y", "--max-operators=100001"}, "validation_error", "invalid_limit",
          "--max-operators is between 0 and 100000");
  refused({"package", "create", "--name=y", "--max-servers=-1", "--disk-mb=-1"}, "validation_error",
          "invalid_limit", "--max-servers is between 0 and 100000");

  auto set = ok({"package", "setLimit", "--name=x", "--max-servers=3", "--max-operators=2"});
  EXPECT_EQ(set[0]["max_servers"], 3);
  set = ok({"package", "setLimit", "--name=x", "--disk-mb=0"});
  EXPECT_EQ(set[0]["max_servers"], 3);
  EXPECT_EQ(set[0]["max_operators"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'package.setLimit' AND target = 'x' AND "
                  "detail = 'max_servers=3 disk_mb=0 max_operators=2'"),
            2);
  refused({"package", "setLimit", "--name=x"}, "validation_error", "limit_required",
          "give --max-servers, --disk-mb or --max-operators");
  refused({"package", "setLimit", "--name=nope", "--disk-mb=1"}, "not_found", "package_not_found",
          "no package named \"nope\"");
  refused({"package", "setLimit", "--name=x", "--disk-mb=100000001"}, "validation_error", "invalid_limit");

  db->Exec("INSERT INTO accounts (id, username, email, password, package_id) VALUES ('a1', 'acme', 'a@x', 'h', ?)",
           {db->QueryRow("SELECT id FROM packages WHERE name = 'x'")->Str(0)});
  auto list = ok({"package", "list"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["name"], "x");
  EXPECT_EQ(list[2]["accounts"], 1);
  EXPECT_EQ(list[2]["effective_servers"], 3);
  EXPECT_TRUE(list[2]["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(text({"package", "list"}).substr(0, 51), std::string(50, 'b') + "\t");

  refused({"package", "delete", "--name=x"}, "conflict", "package_in_use", "1 account(s) are in this package");
  refused({"package", "delete", "--name=default"}, "permission_denied", "default_package_protected",
          "the \"default\" package cannot be deleted");
  refused({"package", "delete"}, "validation_error", "name_required");
  refused({"package", "delete", "--name=nope"}, "not_found", "package_not_found", "no package named \"nope\"");
  EXPECT_EQ(ok({"package", "delete", "--name=" + std::string(50, 'b')})[0]["name"], std::string(50, 'b'));
  EXPECT_EQ(text({"package", "delete", "--name=x"}), "");
  db->Exec("DELETE FROM accounts");
  EXPECT_EQ(text({"package", "delete", "--name=x"}), "package \"x\" deleted\n");
}

TEST_F(AccountCommands, CreateListDeleteWithTheLinuxUser) {
  ok({"package", "create", "--name=default", "--max-servers=2"});
  auto r = run({"account", "create", "--username=acme", "--email=acme@x"});
  EXPECT_EQ(r.exit, 1);
  // Two runs were made: the text one created acme, the JSON one was refused.
  EXPECT_EQ(r.text.rfind("account \"acme\" created — password: ", 0), 0u) << r.text;
  EXPECT_EQ(r.env["errors"]["key"], "account_already_exists");
  EXPECT_EQ(linuxUsers(), "tc-acme\nhome acme\n");
  struct stat st;
  ASSERT_EQ(::stat("/quillbar/tavrion/accounts/acme", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("/quillbar/tavrion/accounts", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  auto items = ok({"account", "create", "--username=" + std::string(28, 'z'), "--email=z@x", "--package=default"});
  std::string pw = items[0]["password"];
  EXPECT_GE(pw.size(), 23u);
  EXPECT_LE(pw.size(), 27u);
  EXPECT_EQ(db->QueryRow("SELECT password FROM accounts WHERE username = ?", {std::string(28, 'z')})->Str(0).substr(0, 7),
            "$2b$10$");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts a JOIN packages p ON p.id = a.package_id WHERE p.name = 'default'"), 2);

  server("web1");
  ok({"account", "assign", "--username=acme", "--servers=web1"});
  auto list = ok({"account", "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["package"], "default");
  EXPECT_EQ(list[0]["max_servers"], 2);
  EXPECT_EQ(list[0]["role"], "manager");
  EXPECT_EQ(list[0]["totp_enabled"], false);
  EXPECT_EQ(list[0]["servers"], json::array({"web1"}));
  EXPECT_EQ(list[1]["servers"], json::array());
  EXPECT_EQ(text({"account", "list"}), "acme\tacme@x\tweb1\n" + std::string(28, 'z') + "\tz@x\t\n");

  // A device forbids the deletion; without it the account, its rows and
  // its Linux user go.
  db->Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES ('h', ?)",
           {accountID("acme")});
  server("acme.dev1", accountID("acme"));
  refused({"account", "delete", "--username=acme"}, "conflict", "account_has_devices",
          "this account still owns 1 device(s): delete them first");
  db->Exec("DELETE FROM servers WHERE name = 'acme.dev1'");
  auto del = ok({"account", "delete", "--username=acme"});
  EXPECT_EQ(del[0]["username"], "acme");
  EXPECT_FALSE(del[0].contains("warning"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers"), 0);
  EXPECT_EQ(linuxUsers(), "tc-" + std::string(28, 'z') + "\nhome " + std::string(28, 'z') + "\n");
  refused({"account", "delete", "--username=acme"}, "not_found", "account_not_found", "no such account");
}

TEST_F(AccountCommands, DeleteWarnsInTextAndJsonWhenUserdelFails) {
  // userdel refuses a user that a process still runs as: one for each
  // account, one deleted in text mode and one in JSON.
  std::vector<testing_support::ChildProcess> busy;
  for (const char* name : {"acme", "beta"}) {
    ok({"account", "create", "--username=" + std::string(name), "--email=" + std::string(name) + "@x"});
    struct passwd* pw = ::getpwnam(("tc-" + std::string(name)).c_str());
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    busy.push_back(testing_support::ChildProcess::Fork([&] {
      // A change of user clears the parent-death signal: set again.
      if (::setgid(gid) == 0 && ::setuid(uid) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) ::pause();
    }));
    const pid_t pid = busy.back().pid();
    // Until the child runs as the user, userdel would still succeed.
    ASSERT_TRUE(testing_support::waitFor([&] {
      struct stat st;
      return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
    })) << "the child never became " << name << "'s user";
  }
  std::string out = testing_support::RunTavrion({"account", "delete", "--username=acme"}).out;
  EXPECT_EQ(out.rfind("account deleted — warning: its Linux account was not removed: userdel: ", 0), 0u) << out;
  auto item = ok({"account", "delete", "--username=beta"});
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0]["username"], "beta");
  EXPECT_EQ(item[0]["warning"].get<std::string>().rfind("its Linux account was not removed: userdel: ", 0), 0u)
      << item;
  busy.clear();
  // The rows went all the same; the Linux users stay for ensureSystem or a hand.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
  for (const char* name : {"acme", "beta"}) {
    EXPECT_NE(::getpwnam(("tc-" + std::string(name)).c_str()), nullptr) << name;
    EXPECT_TRUE(std::filesystem::exists("/quillbar/tavrion/accounts/" + std::string(name))) << name;
  }
}

TEST_F(AccountCommands, RefusedCreationsLeaveEveryLinuxUser) {
  ok({"user", "create", "--username=boss", "--email=boss@x"});
  ok({"account", "create", "--username=acme", "--email=acme@x"});  // no default package: none
  EXPECT_EQ(ok({"account", "list"})[0]["package"], "");
  std::ofstream("/quillbar/tavrion/accounts/acme/keep") << "data";
  const std::string badName = "--username must be 2-28 lowercase letters or digits";
  struct {
    std::vector<std::string> flags;
    std::string code, key, msg;
  } cases[] = {
      {{"--username=" + std::string(29, 'a'), "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=Acme2", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=ac-me", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=a", "--email=e@x"}, "validation_error", "invalid_username", badName},
      {{"--username=fresh"}, "validation_error", "email_required", "--email is required"},
      {{"--username=boss", "--email=e@x"}, "conflict", "account_already_exists",
       "this name is already used by an administrator"},
      {{"--username=fresh", "--email=e@x", "--package=gold"}, "not_found", "package_not_found",
       "no package named \"gold\""},
      // Its Linux user was there before: it stays, with its home's content.
      {{"--username=acme", "--email=other@x"}, "conflict", "account_already_exists",
       "an account with this username or email already exists"},
      // Made by this run, so taken back.
      {{"--username=fresh", "--email=acme@x"}, "conflict", "account_already_exists",
       "an account with this username or email already exists"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"account", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    refused(args, c.code, c.key, c.msg);
  }
  EXPECT_TRUE(std::filesystem::exists("/quillbar/tavrion/accounts/acme/keep"));
  EXPECT_EQ(linuxUsers(), "tc-acme\nhome acme\n");
}

// Runs of one name at once: one wins the row, the others are refused, and
// none of them takes away the Linux user and home that the winner's account
// now uses. Each round starts them together for a name new to the host.
TEST_F(AccountCommands, ParallelCreatesOfOneNameLeaveOneAccountWithItsUser) {
  constexpr int runs = 8;
  for (const char* name : {"race", "rally", "rush"}) {
    std::vector<proc::Result> got(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
      threads.emplace_back([&, i] {
        got[i] = testing_support::RunTavrion({"account", "create", "--username=" + std::string(name),
                                              "--email=" + std::string(name) + std::to_string(i) + "@x",
                                              "--output=json"});
      });
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : got) {
      if (r.exitCode == 0) {
        ++created;
        continue;
      }
      EXPECT_EQ(testing_support::Envelope(r)["errors"]["key"], "account_already_exists") << r.out << r.err;
    }
    EXPECT_EQ(created, 1) << name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = ?", {std::string(name)}), 1) << name;
    struct passwd* pw = ::getpwnam(("tc-" + std::string(name)).c_str());
    ASSERT_NE(pw, nullptr) << name << ": the account's Linux user is gone";
    struct stat st;
    ASSERT_EQ(::stat(("/quillbar/tavrion/accounts/" + std::string(name)).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, pw->pw_uid) << name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
  }
  std::string users = linuxUsers();
  for (const char* name : {"race", "rally", "rush"})
    for (const std::string& line : {"tc-" + std::string(name) + "\n", "home " + std::string(name) + "\n"})
      EXPECT_NE(users.find(line), std::string::npos) << line;
  EXPECT_EQ(std::count(users.begin(), users.end(), '\n'), 6) << users;
}

// An operator and a customer account of one name, created at once: never
// both, since the bastion reads a login's first part as the account's name
// when there is one. The account's run starts while the operator's hashes
// its password, so that each checks the other's table before either writes
// (its own race table cannot make accounts: they need the Linux users this
// program's private root allows).
TEST_F(AccountCommands, OperatorAndAccountOfOneNameAtOnceNeverBoth) {
  const int rounds = std::getenv("TAVRION_RACE_ROUNDS") ? std::max(1, std::atoi(std::getenv("TAVRION_RACE_ROUNDS"))) : 4;
  int both = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "twin" + std::to_string(i);
    proc::Result account;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + i * 17 % 80));
      account = testing_support::RunTavrion({"account", "create", "--username=" + name, "--email=" + name + "@a"});
    });
    auto user = testing_support::RunTavrion({"user", "create", "--username=" + name, "--email=" + name + "@u"});
    t.join();
    both += count("SELECT COUNT(*) FROM users WHERE username = ?", {name}) +
                count("SELECT COUNT(*) FROM accounts WHERE username = ?", {name}) > 1;
  }
  EXPECT_EQ(both, 0) << "of " << rounds << " rounds";
}

TEST_F(AccountCommands, EnsureSystemRepairsAndReportsFailures) {
  auto empty = ok({"account", "ensureSystem"});
  EXPECT_EQ(empty[0]["checked"], 0);
  EXPECT_EQ(empty[0]["failed"], json::array());
  ok({"account", "create", "--username=acme", "--email=acme@x"});
  std::filesystem::remove_all("/quillbar/tavrion/accounts/acme");
  // A row whose name the Linux side refuses fails alone.
  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('b1', 'Bad-Name', 'b@x', 'h')");
  auto r = ok({"account", "ensureSystem"});
  EXPECT_EQ(r[0]["checked"], 2);
  ASSERT_EQ(r[0]["failed"].size(), 1u);
  EXPECT_EQ(r[0]["failed"][0]["username"], "Bad-Name");
  EXPECT_EQ(r[0]["failed"][0]["error"], "invalid account name");
  struct stat st;
  ASSERT_EQ(::stat("/quillbar/tavrion/accounts/acme", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(text({"account", "ensureSystem"}), "2 account(s) checked, 1 failed\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'account.ensure%'"), 0);
}

// The home belongs to the customer's user: whatever stands at its name
// that is not a folder (here a link to a folder of root's) is refused with
// the system's word for it, and neither the repair nor the removal changes
// what it points to.
TEST_F(AccountCommands, AHomeThatIsALinkIsRefusedAndWhatItNamesKept) {
  ok({"account", "create", "--username=acme", "--email=acme@x"});
  const std::string home = "/quillbar/tavrion/accounts/acme", other = "/quillbar/tavrion/elsewhere";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(other);
  ::chmod(other.c_str(), 0755);
  std::ofstream(other + "/data") << "root's";
  std::filesystem::create_directory_symlink(other, home);
  auto ownerOf = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
  };
  const std::string before = ownerOf(other);
  EXPECT_EQ(before, "0:0 493");

  auto r = ok({"account", "ensureSystem"});
  EXPECT_EQ(r[0]["failed"], json::parse(R"([{"username":"acme","error":")" + home + R"(: Not a directory"}])"));
  EXPECT_EQ(ownerOf(other), before);
  std::filesystem::create_directory_symlink(other, "/quillbar/tavrion/accounts/beta");
  refused({"account", "create", "--username=beta", "--email=beta@x"}, "system_error", "system_user_failed",
          "/quillbar/tavrion/accounts/beta: Not a directory");
  EXPECT_EQ(ownerOf(other), before);

  // Deleting the account takes the link away, never what it names.
  auto del = ok({"account", "delete", "--username=acme"});
  EXPECT_FALSE(del[0].contains("warning")) << del;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home)));
  EXPECT_EQ(ownerOf(other), before);
  EXPECT_EQ(testing_support::ReadFile(other + "/data"), "root's");
  EXPECT_EQ(::getpwnam("tc-acme"), nullptr);
  std::filesystem::remove("/quillbar/tavrion/accounts/beta");
  std::filesystem::remove_all(other);
}

// A Linux user of the account's name is taken only when this system made
// it (what a create ended before its row leaves): one that an administrator
// or another tool made, with a home and a shell of its own, is refused as a
// group of that name is, and neither its home nor the user is touched; an
// account that such a user was once taken for removes only its own home.
TEST_F(AccountCommands, ALinuxUserOfTheNameIsTakenOnlyWhenThisSystemMadeIt) {
  ASSERT_TRUE(host("useradd", {"-m", "-d", "/home/tc-handmade", "-s", "/bin/bash", "tc-handmade"}).ok());
  std::ofstream("/home/tc-handmade/.profile-of-its-own") << "mine";
  ASSERT_TRUE(host("groupadd", {"tc-handgroup"}).ok());
  refused({"account", "create", "--username=handmade", "--email=handmade@x"}, "system_error", "system_user_failed",
          "user tc-handmade exists and is not a customer account's: comment \"\", home \"/home/tc-handmade\", shell "
          "\"/bin/bash\"");
  refused({"account", "create", "--username=handgroup", "--email=handgroup@x"}, "system_error", "system_user_failed",
          "useradd: exit status 9: useradd: group tc-handgroup exists - if you want to add this user to that group, use "
          "-g.");
  EXPECT_FALSE(std::filesystem::exists("/quillbar/tavrion/accounts/handmade"));

  // An account taken over such a user before: its removal leaves the user
  // and the user's own home, says so, and removes the account's home.
  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('a1', 'handmade', 'handmade@x', 'h')");
  std::filesystem::create_directories("/quillbar/tavrion/accounts/handmade");
  auto del = ok({"account", "delete", "--username=handmade"});
  EXPECT_EQ(del[0]["warning"],
            "its Linux account was not removed: user tc-handmade exists and is not a customer account's: comment \"\", "
            "home \"/home/tc-handmade\", shell \"/bin/bash\"");
  struct passwd* pw = ::getpwnam("tc-handmade");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_shell, "/bin/bash");
  EXPECT_EQ(testing_support::ReadFile("/home/tc-handmade/.profile-of-its-own"), "mine");
  EXPECT_FALSE(std::filesystem::exists("/quillbar/tavrion/accounts/handmade"));
  EXPECT_TRUE(host("userdel", {"-r", "tc-handmade"}).ok());
  EXPECT_TRUE(host("groupdel", {"tc-handgroup"}).ok());

  // What a create cut before its row leaves is this system's: taken.
  ASSERT_TRUE(host("useradd", {"-m", "-d", "/quillbar/tavrion/accounts/leftover", "-K", "HOME_MODE=0700", "-s",
                               "/usr/sbin/nologin", "-c", "Tavrion customer account", "tc-leftover"})
                  .ok());
  const uid_t uid = ::getpwnam("tc-leftover")->pw_uid;
  ok({"account", "create", "--username=leftover", "--email=leftover@x"});
  struct stat st;
  ASSERT_EQ(::stat("/quillbar/tavrion/accounts/leftover", &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(::getpwnam("tc-leftover")->pw_uid, uid);
  ok({"account", "delete", "--username=leftover"});
  EXPECT_EQ(::getpwnam("tc-leftover"), nullptr);
  EXPECT_EQ(linuxUsers().find("leftover"), std::string::npos) << linuxUsers();
}

TEST_F(AccountCommands, AssignKeepsDevicesAndRefusesOthers) {
  ok({"package", "create", "--name=two", "--max-servers=2"});
  ok({"package", "create", "--name=one", "--max-servers=1"});
  ok({"package", "create", "--name=free"});
  ok({"account", "create", "--username=acme", "--email=acme@x", "--package=two"});
  ok({"account", "create", "--username=beta", "--email=beta@x"});
  std::string acme = accountID("acme");
  std::string a = server("a"), b = server("b");
  server("c");
  std::string dev = server("acme.dev", acme);
  server("beta.dev", accountID("beta"));
  db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES (?, ?)", {acme, dev});

  refused({"account", "assign", "--username=acme", "--servers=a,b,c"}, "validation_error", "package_limit_exceeded",
          "this account's package allows 2 servers");
  refused({"account", "assign", "--username=acme", "--servers=a,a,a"}, "validation_error", "package_limit_exceeded");
  auto two = ok({"account", "assign", "--username=acme", "--servers= a , a"});
  EXPECT_EQ(two[0]["servers"], json::array({"a", "a"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers WHERE account_id = ?", {acme}), 2);  // a and the device
  refused({"account", "assign", "--username=acme", "--servers=,a"}, "not_found", "server_not_found",
          "no such server: ");
  refused({"account", "assign", "--username=acme", "--servers=a,zz"}, "not_found", "server_not_found",
          "no such server: zz");
  refused({"account", "assign", "--username=acme", "--servers=beta.dev"}, "conflict", "server_of_another_account");
  refused({"account", "assign", "--username=nobody", "--servers="}, "not_found", "account_not_found",
          "no such account");
  ok({"account", "assign", "--username=acme", "--servers=b"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers WHERE account_id = ? AND server_id IN (?, ?)", {acme, b, dev}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'account.assign' AND detail = 'b'"), 1);
  EXPECT_EQ(text({"account", "assign", "--username=acme", "--servers=   "}), "servers assigned\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_servers WHERE account_id = ?", {acme}), 1);  // the device stays

  ok({"account", "assign", "--username=acme", "--servers=a,b"});
  refused({"account", "setPackage", "--username=acme", "--package=one"}, "validation_error", "package_limit_exceeded",
          "the account already has 3 servers, this package allows 1");
  refused({"account", "setPackage", "--username=acme", "--package=gold"}, "not_found", "package_not_found",
          "no such package");
  refused({"account", "setPackage", "--username=acme"}, "not_found", "package_not_found");
  auto sp = ok({"account", "setPackage", "--username=acme", "--package=free"});
  EXPECT_EQ(sp[0]["package"], "free");
  EXPECT_EQ(ok({"account", "list"})[0]["package"], "free");
}

// A package limit that cannot be read is no proof that there is none: the
// assignment fails as the database's failure and changes nothing.
TEST_F(AccountCommands, AssignWhosePackageCannotBeReadAssignsNothing) {
  ok({"package", "create", "--name=two", "--max-servers=2"});
  ok({"account", "create", "--username=acme", "--email=acme@x", "--package=two"});
  for (const char* n : {"a", "b", "c"}) server(n);
  ok({"account", "assign", "--username=acme", "--servers=a"});
  testing_support::BlindUser blind(*db, {{"packages", {"max_servers"}}});
  std::string before = snapshot();
  auto r = testing_support::RunTavrion({"account", "assign", "--username=acme", "--servers=a,b,c", "--output=json"},
                                       "", blind.env());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  json env = testing_support::Envelope(r);
  EXPECT_EQ(env["errors"]["code"], "db_error") << env.dump();
  EXPECT_EQ(env["errors"]["key"], "query_failed") << env.dump();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AccountCommands, RolePasswordAndSecondFactor) {
  auto made = ok({"account", "create", "--username=acme", "--email=acme@x"});
  std::string id = accountID("acme");
  refused({"account", "setRole", "--username=acme", "--role=Viewer"}, "validation_error", "invalid_role",
          "--role is viewer or manager");
  refused({"account", "setRole", "--username=nobody", "--role=viewer"}, "not_found", "account_not_found");
  EXPECT_EQ(ok({"account", "setRole", "--username=acme", "--role=viewer"})[0]["role"], "viewer");
  EXPECT_EQ(text({"account", "setRole", "--username=acme", "--role=viewer"}), "role set\n");
  EXPECT_EQ(db->QueryRow("SELECT role FROM accounts WHERE id = ?", {id})->Str(0), "viewer");

  db->Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES ('h1', ?)",
           {id});
  std::string oldHash = db->QueryRow("SELECT password FROM accounts WHERE id = ?", {id})->Str(0);
  auto pw = ok({"account", "resetPassword", "--username=acme"});
  EXPECT_NE(pw[0]["password"], made[0]["password"]);
  EXPECT_NE(db->QueryRow("SELECT password FROM accounts WHERE id = ?", {id})->Str(0), oldHash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 0);
  refused({"account", "resetPassword", "--username=nobody"}, "not_found", "account_not_found");
  std::string t = text({"account", "resetPassword", "--username=acme"});
  EXPECT_EQ(t.rfind("new password: ", 0), 0u);
  EXPECT_TRUE(t.ends_with(" (shown once)\n"));

  db->Exec("UPDATE accounts SET totp = 'SECRET', totp_failures = 3, totp_locked_until = NOW(), totp_last_step = 9"
           " WHERE id = ?",
           {id});
  db->Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES ('h2', ?)",
           {id});
  EXPECT_EQ(text({"account", "totpReset", "--username=acme"}), "second factor turned off\n");
  auto row = db->QueryRow("SELECT totp IS NULL, totp_failures, totp_locked_until IS NULL, totp_last_step FROM accounts");
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 0);
  EXPECT_EQ(row->Int(2), 1);
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM portal_sessions"), 0);
  EXPECT_EQ(ok({"account", "totpReset", "--username=acme"}), json::array());
  refused({"account", "totpReset", "--username=nobody"}, "not_found", "account_not_found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'account.totpReset' AND target = 'acme'"), 2);
}

// A name finds its row by its bytes: the database's collation would call
// each of these spellings the stored name, and act on that account, package
// or server under a name it does not have (a Linux user of the deleted
// account left behind, with its home). Each is "not found" and changes
// nothing, in the accounts, their Linux users and the journal alike.
TEST_F(AccountCommands, AnotherSpellingOfANameFindsNothing) {
  ok({"package", "create", "--name=gold"});
  ok({"account", "create", "--username=bad", "--email=bad@x"});
  ok({"account", "create", "--username=coll", "--email=coll@x"});
  db->Exec("INSERT INTO portal_sessions (token_hash, account_id) VALUES ('h', ?)", {accountID("coll")});
  server("web1");
  const std::string users = linuxUsers();
  ASSERT_NE(users.find("tc-coll\n"), std::string::npos) << users;
  const std::string noAccount = "no such account";
  for (const std::string name : {"BAD", "bad ", "b\xc3\xa1" "d", "COLL", "coll ", "c\xc3\xb3" "ll"}) {
    const std::string u = "--username=" + name;
    refused({"account", "setRole", u, "--role=viewer"}, "not_found", "account_not_found", noAccount);
    refused({"account", "setPackage", u, "--package=gold"}, "not_found", "account_not_found", noAccount);
    refused({"account", "assign", u, "--servers=web1"}, "not_found", "account_not_found", noAccount);
    refused({"account", "resetPassword", u}, "not_found", "account_not_found", noAccount);
    refused({"account", "totpReset", u}, "not_found", "account_not_found", noAccount);
    refused({"account", "delete", u}, "not_found", "account_not_found", noAccount);
  }
  for (const std::string name : {"GOLD", "gold ", "g\xc3\xb3" "ld"}) {
    refused({"package", "setLimit", "--name=" + name, "--disk-mb=1"}, "not_found", "package_not_found",
            "no package named " + text::Quote(name));
    refused({"package", "delete", "--name=" + name}, "not_found", "package_not_found");
    refused({"account", "setPackage", "--username=bad", "--package=" + name}, "not_found", "package_not_found");
    refused({"account", "create", "--username=newer", "--email=n@x", "--package=" + name}, "not_found",
            "package_not_found");
  }
  // (The list drops its blanks: "web1 " names web1 there.)
  for (const std::string name : {"WEB1", "w\xc3\xa9" "b1"})
    refused({"account", "assign", "--username=bad", "--servers=" + name}, "not_found", "server_not_found",
            "no such server: " + name);
  EXPECT_EQ(linuxUsers(), users);
}

// A name refused as existing is the one found. Another spelling of a name
// is a name of its own: packages in other capitals are made and found each
// by its bytes; an account row left under another spelling (the name rule
// takes small letters only: an older rule or another tool) no longer
// stands in the way of the name, whose account and Linux user are made and
// found alone. The same name twice is still refused.
TEST_F(AccountCommands, ANameRefusedAsExistingIsTheOneFound) {
  int disk = 0;
  for (const std::string name : {"Gold", "gold", "GOLD"}) {
    ok({"package", "create", "--name=" + name});
    refused({"package", "create", "--name=" + name}, "conflict", "package_already_exists",
            "the package " + text::Quote(name) + " already exists");
    ok({"package", "setLimit", "--name=" + name, "--disk-mb=" + std::to_string(++disk)});
    ok({"account", "create", "--username=acct" + std::to_string(disk), "--email=a" + std::to_string(disk) + "@x",
        "--package=" + name});
  }
  // Listed in the order of their bytes.
  auto packages = ok({"package", "list"});
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0]["name"], "GOLD");
  EXPECT_EQ(packages[1]["name"], "Gold");
  EXPECT_EQ(packages[2]["name"], "gold");
  auto list = ok({"account", "list"});
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["package"], (std::vector<std::string>{"Gold", "gold", "GOLD"})[i]);
    EXPECT_EQ(list[i]["disk_mb"], i + 1);
  }

  db->Exec("INSERT INTO accounts (id, username, email, password) VALUES ('x1', 'ACME', 'up@x', 'h'),"
           " ('x2', 'acme ', 'blank@x', 'h')");
  ok({"account", "create", "--username=acme", "--email=acme@x"});
  refused({"account", "create", "--username=acme", "--email=other@x"}, "conflict", "account_already_exists",
          "an account with this username or email already exists");
  ok({"account", "setRole", "--username=acme", "--role=viewer"});
  EXPECT_EQ(db->QueryRow("SELECT GROUP_CONCAT(CONCAT('[', username, ']')) FROM accounts WHERE role = 'viewer'")->Str(0),
            "[acme]");
  ok({"account", "delete", "--username=acme"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id IN ('x1', 'x2')"), 2);
  EXPECT_EQ(::getpwnam("tc-acme"), nullptr);
  // An address is one whatever its capitals.
  refused({"account", "create", "--username=fresh", "--email=UP@X"}, "conflict", "account_already_exists");
}

}  // namespace
