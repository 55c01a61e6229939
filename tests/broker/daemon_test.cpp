// `broker serve` as systemd runs it: its own process, the system's user
// database (a private copy bound over /etc/passwd in a mount namespace of
// its own), the role lookup in the database, signals and the restart.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_users.hpp"
#include "broker/policy.hpp"
#include "client.hpp"
#include "requests.hpp"
#include "core/text/json.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "child_process.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using json = text::json;

namespace {

constexpr uid_t adminUid = 64001, apiUid = 64002, bastionUid = 64004;

std::string daemonRequest(const json& args, const std::string& input, const std::string& actor) {
  return json{{"args", args}, {"stdin", input}, {"actor", actor}, {"ip", "192.0.2.10"}}.dump();
}


// Tells one socket file from the next at the same path (an inode number
// alone may be reused at once).
using FileID = std::pair<ino_t, long long>;
FileID fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::getuid() != 0) return;
    database = new testing_support::TestDatabase("brokerd");
    auto db = store::OpenForMigration();
    store::Migrate(db);
    const char* rows[][4] = {
        {"ops1", "operator", "web,db", "enable"}, {"rd", "reader", "", "enable"},
        {"boss", "admin", "", "enable"},         {"gone", "admin", "", "disable"},
        // A legal operator name that is also the stand-in for a missing one.
        {"unknown", "admin", "", "enable"},
    };
    for (auto& r : rows)
      db.Exec("INSERT INTO users (id, username, email, password, role, tag_scope, state) VALUES (UUID(), ?, ?, 'x', ?, ?, ?)",
              {r[0], std::string(r[0]) + "@example.org", r[1], r[2], r[3]});
  }
  static void TearDownTestSuite() { delete database; }

  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the mount namespace and the sockets";
    ::chmod(tmp.path().c_str(), 0755);
    // The host's own application users (an installed panel has them) give
    // way to the test's. No tavrion-user: that application gets no socket.
    tmp.write("passwd", testing_support::PasswdWithApplicationUsers(
                            {"tavrion-admin:x:64001:64001::/nonexistent:/usr/sbin/nologin",
                             "tavrion-api:x:64002:64002::/nonexistent:/usr/sbin/nologin",
                             "tavrion-bastion:x:64004:64004::/nonexistent:/usr/sbin/nologin"}));
    dir = tmp.path() + "/run";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/admin.sock") << "left by an earlier run";
  }


  // `child` is what each request runs; the broker replaces itself with it
  // after an update, as it does with the installed program.
  void start(std::string child = fakeChild()) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string bin = testing_support::TavrionBin(), passwd = tmp.file("passwd");
    std::vector<std::string> args = {bin, "broker", "serve", "--socket-dir=" + dir, "--executable=" + child,
                                     "--read-timeout-ms=2000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    broker = testing_support::ChildProcess::Fork([&] {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(97);
      ::execv(bin.c_str(), argv.data());
      ::_exit(98);
    });
    ::close(p[1]);
    out = p[0];
    waitFor(dir + "/bastion.sock");
  }

  void waitFor(const std::string& path, FileID notThis = {}) {
    if (!testing_support::waitFor([&] {
          FileID now = fileID(path);
          return now.first != 0 && now != notThis;
        }, 60s))
      FAIL() << "no socket " << path;
  }

  // Waits for the broker to end; its exit status and everything it printed.
  std::pair<int, std::string> wait() {
    std::string printed;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) printed.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    return {testing_support::ExitCode(broker.wait()), printed};
  }

  std::string sock(const char* app) { return dir + "/" + app + ".sock"; }

  static testing_support::TestDatabase* database;
  testing_support::TempDir tmp;
  std::string dir;
  // Killed with its group and reaped at the end of the test, whatever way
  // the test ends.
  testing_support::ChildProcess broker;
  int out = -1;
};
testing_support::TestDatabase* Daemon::database = nullptr;

}  // namespace

TEST_F(Daemon, ServesWithRolesFromTheDatabase) {
  start();
  EXPECT_FALSE(std::filesystem::exists(sock("user")));
  for (auto [app, uid] : {std::pair{"admin", adminUid}, {"api", apiUid}, {"bastion", bastionUid}}) {
    struct stat st {};
    ASSERT_EQ(::stat(sock(app).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << app;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << app;
    EXPECT_EQ(st.st_uid, uid) << app;
    EXPECT_EQ(st.st_gid, uid) << app;
  }
  auto args = [&](const std::string& actor, const json& a) {
    auto got = broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest(a, "echo", actor));
    return got ? text::ParseJSONOrThrow(*got)["args"] : json();
  };
  EXPECT_EQ(args("admin:ops1", {"fleet", "list", "--tag=web"}),
            json({"fleet", "list", "--tag=web", "--actor=admin:ops1", "--client-ip=192.0.2.10", "--output=json",
                  "--rbac-role=operator", "--rbac-scope=web,db"}));
  EXPECT_EQ(args("admin:boss", {"version"}), json({"version", "--actor=admin:boss", "--client-ip=192.0.2.10",
                                                   "--output=json", "--rbac-role=admin", "--rbac-scope="}));
  EXPECT_EQ(args("admin:gone", {"user", "verify", "--username=gone"}),
            json({"user", "verify", "--username=gone", "--actor=admin:gone", "--client-ip=192.0.2.10",
                  "--output=json", "--rbac-role=none", "--rbac-scope="}));
  const std::string none = refusal("role_forbidden", "your role (none) does not allow this");
  struct Case {
    std::string actor;
    json args;
    std::string want;
  };
  const std::vector<Case> refused = {
      {"admin:rd", {"fleet", "actionRequest"}, refusal("role_forbidden", "your role (reader) does not allow this")},
      {"admin:gone", {"user", "whoami", "--username=gone"}, none},
      {"admin:ghost", {"fleet", "list"}, none},
      // Without a usable name the request is nobody's, whatever operator
      // happens to be called "unknown".
      {"ops1", {"user", "whoami", "--username=unknown"}, none},
      {"admin:", {"fleet", "list"}, none},
      {"admin:boss", {"db", "migrate"}, refusal("command_not_permitted", "the admin panel may not run \"db\"")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.actor);
    EXPECT_EQ(broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest(c.args, "echo", c.actor)), std::optional<std::string>(c.want));
  }
  // Root and the other applications' users are not the admin socket's peer.
  EXPECT_EQ(broker_client::ExchangeAs(0, sock("admin"), daemonRequest({"version"}, "echo", "admin:boss")), std::optional<std::string>(""));
  EXPECT_EQ(broker_client::ExchangeAs(apiUid, sock("admin"), daemonRequest({"version"}, "echo", "admin:boss")), std::nullopt);
  broker.signal(SIGTERM);
  EXPECT_EQ(wait(), (std::pair<int, std::string>{0, ""}));
}

TEST_F(Daemon, SigtermLetsTheRequestInFlightFinish) {
  start();
  std::optional<std::string> got;
  // The child says it has begun, then waits for the test to let it go.
  const std::string begun = tmp.file("begun"), go = tmp.file("go");
  std::thread client([&] {
    got = broker_client::ExchangeAs(apiUid, sock("api"),
                                    daemonRequest({"api", "exec"}, "touch:" + begun + " await:" + go + " out:done", ""));
  });
  EXPECT_TRUE(testing_support::waitFor([&] { return std::filesystem::exists(begun); }, 60s));
  broker.signal(SIGTERM);
  // Listening stops; the answer still comes.
  EXPECT_TRUE(testing_support::waitFor(
      [&] { return broker_client::Exchange(sock("api"), "{}").connectErr == ECONNREFUSED; }, 60s));
  tmp.write("go", "");
  client.join();
  EXPECT_EQ(got, std::optional<std::string>("done"));
  EXPECT_EQ(wait(), (std::pair<int, std::string>{0, ""}));
}

TEST_F(Daemon, RestartsItselfAfterUpdateApply) {
  start(testing_support::TavrionBin());
  FileID before = fileID(sock("admin"));
  // The real program as the child: its envelope is relayed unchanged.
  auto version = testing_support::RunTavrion({"version", "--output=json"}).out;
  EXPECT_EQ(broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest({"version"}, "", "admin:boss")),
            std::optional<std::string>(version));
  // A refused update apply changes nothing.
  EXPECT_EQ(broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest({"update", "apply"}, "", "admin:rd")),
            std::optional<std::string>(refusal("role_forbidden", "your role (reader) does not allow this")));
  EXPECT_EQ(fileID(sock("admin")), before);
  // Whatever the update answered (here it cannot reach a release server),
  // the broker then replaces itself: the same process, with new sockets.
  EXPECT_TRUE(broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest({"update", "apply"}, "", "admin:boss")));
  waitFor(sock("admin"), before);
  waitFor(sock("bastion"));
  EXPECT_FALSE(broker.waitFor(0ms)) << "the broker ended";
  EXPECT_EQ(broker_client::ExchangeAs(adminUid, sock("admin"), daemonRequest({"version"}, "", "admin:boss")),
            std::optional<std::string>(version));
  broker.signal(SIGINT);
  EXPECT_EQ(wait(), (std::pair<int, std::string>{0, ""}));
}

TEST_F(Daemon, SetupFailureIsBrokerFailed) {
  tmp.write("blocker", "x");
  dir = tmp.file("blocker") + "/run";
  auto r = testing_support::RunTavrion({"broker", "serve", "--socket-dir=" + dir, "--output=json"});
  EXPECT_EQ(r.exitCode, 1);
  auto env = testing_support::Envelope(r);
  EXPECT_EQ(env["errors"]["code"], "system_error");
  EXPECT_EQ(env["errors"]["key"], "broker_failed");
}
