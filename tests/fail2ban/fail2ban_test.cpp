#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fail2ban/fail2ban.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace {

using testing_support::ReadFile;

// fail2ban-client answering with recorded outputs, keyed by the arguments.
struct FakeClient {
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> calls;
  fail2ban::Host host() {
    fail2ban::Host h;
    h.Run = [this](const proc::Spec& s) {
      std::string key;
      for (std::size_t i = 1; i < s.argv.size(); ++i) key += (i > 1 ? " " : "") + s.argv[i];
      calls.push_back(key);
      proc::Result r;
      auto it = answers.find(key);
      if (it == answers.end()) {
        r.exitCode = 255;
        r.out = "ERROR   Failed to access socket path: /var/run/fail2ban/fail2ban.sock. Is fail2ban running?\n";
      } else {
        r.exitCode = it->second.first;
        r.out = it->second.second;
      }
      return r;
    };
    return h;
  }
};

const char* status2 = "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, web\n";

TEST(Fail2ban, JailsFromStatus) {
  struct {
    std::string out;
    std::vector<std::string> jails;
    bool fails;
  } cases[] = {
      {status2, {"sshd", "web"}, false},
      {"Status\n|- Number of jail:\t0\n`- Jail list:\n", {}, false},
      {"Status\n|- Number of jail:\t1\n`- Jail list:\t sshd \n", {"sshd"}, false},
      {"Status\n", {}, true},
  };
  for (const auto& c : cases) {
    FakeClient f;
    f.answers["status"] = {0, c.out};
    if (c.fails) {
      EXPECT_THROW(fail2ban::Jails(f.host()), std::runtime_error);
      continue;
    }
    EXPECT_EQ(fail2ban::Jails(f.host()), c.jails) << c.out;
  }
  FakeClient down;
  try {
    fail2ban::Jails(down.host());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "exit status 255: ERROR   Failed to access socket path: /var/run/fail2ban/fail2ban.sock. Is fail2ban "
              "running?\n");
  }
  EXPECT_FALSE(fail2ban::IsJail("sshd", down.host()));
}

TEST(Fail2ban, BansWithTheirEnd) {
  FakeClient f;
  f.answers["get sshd banip --with-time"] = {
      0,
      "192.0.2.1 \t2026-12-16 01:00:00 + 600 = 2026-12-16 01:10:00\n"
      "192.0.2.2 \t2026-12-16 01:00:00 + -1 = 9999-12-31 23:59:59\n"
      "198.51.100.0/24\n"
      "\n"
      "192.0.2.3 \t2026-12-16 01:00:00 + 600 = garbage here\n\n"};
  auto bans = fail2ban::BannedIPs("sshd", f.host());
  ASSERT_EQ(bans.size(), 4u);
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 1;
  tm.tm_min = 10;
  tm.tm_isdst = -1;
  ASSERT_TRUE(bans[0].UnbanAt);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*bans[0].UnbanAt), std::mktime(&tm));
  EXPECT_FALSE(bans[0].Permanent);
  EXPECT_TRUE(bans[1].Permanent);
  EXPECT_FALSE(bans[1].UnbanAt);
  EXPECT_EQ(bans[2].IP, "198.51.100.0/24");
  EXPECT_FALSE(bans[2].UnbanAt);
  EXPECT_FALSE(bans[3].UnbanAt);
  f.answers["get web banip --with-time"] = {0, ""};
  EXPECT_TRUE(fail2ban::BannedIPs("web", f.host()).empty());
}

// An end that is not a real date and time stays unknown; it is never
// rolled over into another one.
TEST(Fail2ban, BanEndReadStrictly) {
  struct Case {
    std::string end;
    int y, mo, d, h, mi, s;  // y 0: no end
  } cases[] = {
      {"2026-12-16 01:10:00", 2026, 12, 16, 1, 10, 0},
      {"2028-02-29 23:59:59", 2028, 2, 29, 23, 59, 59},
      {"2000-02-29 00:00:00", 2000, 2, 29, 0, 0, 0},
      {"2026-01-31 12:00:00", 2026, 1, 31, 12, 0, 0},
      {"2026-13-45 99:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-00-10 10:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-04-31 10:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-02-29 10:00:00", 0, 0, 0, 0, 0, 0},
      {"1900-02-29 10:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-02-00 10:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-12-16 24:00:00", 0, 0, 0, 0, 0, 0},
      {"2026-12-16 23:60:00", 0, 0, 0, 0, 0, 0},
      {"2026-12-16 23:00:60", 0, 0, 0, 0, 0, 0},
      {"2026-1-16 01:10:00", 0, 0, 0, 0, 0, 0},
      {"2026-12-16 +1:10:00", 0, 0, 0, 0, 0, 0},
      {"2026-12-16 01:10:00x", 0, 0, 0, 0, 0, 0},
      {"2026/12/16 01:10:00", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    fail2ban::BannedIP b = fail2ban::parseBanLine("192.0.2.1 \t2026-12-16 01:00:00 + 600 = " + c.end);
    EXPECT_EQ(b.IP, "192.0.2.1") << c.end;
    EXPECT_FALSE(b.Permanent) << c.end;
    if (c.y == 0) {
      EXPECT_FALSE(b.UnbanAt) << c.end;
      continue;
    }
    std::tm tm{};
    tm.tm_year = c.y - 1900;
    tm.tm_mon = c.mo - 1;
    tm.tm_mday = c.d;
    tm.tm_hour = c.h;
    tm.tm_min = c.mi;
    tm.tm_sec = c.s;
    tm.tm_isdst = -1;
    ASSERT_TRUE(b.UnbanAt) << c.end;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*b.UnbanAt), std::mktime(&tm)) << c.end;
  }
}

TEST(Fail2ban, Thresholds) {
  FakeClient f;
  f.answers["get sshd maxretry"] = {0, "5\n"};
  f.answers["get sshd findtime"] = {0, "600\n"};
  f.answers["get sshd bantime"] = {0, "3600\n"};
  auto t = fail2ban::GetThresholds("sshd", f.host());
  EXPECT_EQ(t.maxretry, 5);
  EXPECT_EQ(t.bantime, 3600);
  f.answers["get sshd findtime"] = {0, "10m\n"};
  try {
    fail2ban::GetThresholds("sshd", f.host());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected findtime value for jail \"sshd\": \"10m\\n\"");
  }
  EXPECT_EQ(f.calls.back(), "get sshd findtime");  // bantime is not asked after the failure
}

class Overrides : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("fail2ban"); }
};

TEST_F(Overrides, FileFromTheTable) {
  testing_support::TempDir t;
  FakeClient f;
  f.answers["status"] = {0, "Status\n`- Jail list:\tnginx, sshd\n"};
  f.answers["reload --restart sshd"] = {0, "OK\n"};
  fail2ban::Host h = f.host();
  h.OverridesPath = t.file("zz-tavrion-ipban.conf");
  h.LockPath = t.file("ipban.lock");
  h.ReloadsPath = t.file("ipban.reloads");
  fail2ban::Sync(*db, "sshd", h);
  EXPECT_EQ(ReadFile(h.OverridesPath), fail2ban::overridesHeader);
  db->Exec("INSERT INTO ipban_overrides (id, jail, bantime) VALUES ('1', 'sshd', 3600)");
  db->Exec("INSERT INTO ipban_overrides (id, jail, maxretry, findtime, bantime) VALUES ('2', 'nginx', 3, 60, 120)");
  EXPECT_EQ(fail2ban::renderOverrides(*db), std::string(fail2ban::overridesHeader) +
                                                "\n[nginx]\nmaxretry = 3\nfindtime = 60\nbantime = 120\n"
                                                "\n[sshd]\nbantime = 3600\n");
}

// What one Sync reloads: the jail asked for, the running jails whose lines
// the rewrite changed or whose reload a cut run left owed, and those whose
// live value of an option the file sets is not the file's (where no file
// read after it sets the option); what it leaves owed when a reload fails.
TEST_F(Overrides, ReloadsWhatTheRunningJailsLack) {
  const std::string head = fail2ban::overridesHeader;
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // INSERT values
    std::string fileBefore;         // the override file the run finds
    std::string owed;               // the reloads a cut run left owed
    std::string jailLocal;          // jail.local, when not empty
    std::map<std::string, std::string> live;  // "jail option" to fail2ban's answer
    std::string failing;            // a jail whose reload fails
    std::vector<std::string> reloads;
    std::string owedAfter;
  } cases[] = {
      {"the jail asked for, even without a change", {}, "", "", "", {}, "", {"sshd"}, ""},
      {"a jail whose lines the rewrite changed",
       {"('w', 'web', 3, NULL, NULL)"}, head, "", "", {}, "", {"sshd", "web"}, ""},
      {"a jail whose reset a cut run wrote and did not reload",
       {}, head, "web\nsshd\n", "", {}, "", {"sshd", "web"}, ""},
      {"a jail whose file a cut run wrote and did not reload",
       {"('w', 'web', 3, NULL, 60)"}, head + "\n[web]\nmaxretry = 3\nbantime = 60\n", "", "",
       {{"web maxretry", "3"}, {"web bantime", "600"}}, "", {"sshd", "web"}, ""},
      {"a jail that runs as the file says",
       {"('w', 'web', 3, NULL, 60)"}, head + "\n[web]\nmaxretry = 3\nbantime = 60\n", "", "",
       {{"web maxretry", "3"}, {"web bantime", "60"}}, "", {"sshd"}, ""},
      {"a value that jail.local sets after the file",
       {"('w', 'web', 3, NULL, NULL)"}, head + "\n[web]\nmaxretry = 3\n", "", "[web]\nmaxretry = 5\n",
       {}, "", {"sshd"}, ""},
      {"a jail that does not run",
       {"('g', 'gone', 3, NULL, NULL)"}, head + "\n[gone]\nmaxretry = 3\n", "gone\n", "", {}, "", {"sshd"}, ""},
      {"a reload that fails keeps what is owed",
       {"('w', 'web', 3, NULL, NULL)"}, head, "", "", {}, "web", {"sshd", "web"}, "sshd\nweb\n"},
  };
  for (const auto& c : cases) {
    db->Exec("DELETE FROM ipban_overrides");
    for (const auto& r : c.rows) db->Exec("INSERT INTO ipban_overrides (id, jail, maxretry, findtime, bantime) VALUES " + r);
    testing_support::TempDir t;
    t.write("jail.conf", "[DEFAULT]\nmaxretry = 5\n\n[web]\nport = http\n");
    if (!c.fileBefore.empty()) t.write("jail.d/zz-tavrion-ipban.conf", c.fileBefore);
    if (!c.owed.empty()) t.write("ipban.reloads", c.owed);
    if (!c.jailLocal.empty()) t.write("jail.local", c.jailLocal);
    FakeClient f;
    f.answers["status"] = {0, "Status\n`- Jail list:\tsshd, web\n"};
    for (const char* j : {"sshd", "web"})
      f.answers[std::string("reload --restart ") + j] = {c.failing == j ? 255 : 0, "OK\n"};
    for (const auto& [q, a] : c.live) f.answers["get " + q] = {0, a + "\n"};
    fail2ban::Host h = f.host();
    std::filesystem::create_directories(t.file("jail.d"));
    h.OverridesPath = t.file("jail.d/zz-tavrion-ipban.conf");
    h.LockPath = t.file("ipban.lock");
    h.ReloadsPath = t.file("ipban.reloads");
    bool failed = false;
    try {
      fail2ban::Sync(*db, "sshd", h);
    } catch (const fail2ban::SyncError& e) {
      failed = true;
      EXPECT_TRUE(e.reload) << c.name;
    }
    EXPECT_EQ(failed, !c.failing.empty()) << c.name;
    std::vector<std::string> reloads;
    for (const auto& call : f.calls)
      if (call.rfind("reload --restart ", 0) == 0) reloads.push_back(call.substr(17));
    EXPECT_EQ(reloads, c.reloads) << c.name;
    EXPECT_EQ(ReadFile(h.OverridesPath), fail2ban::renderOverrides(*db)) << c.name;
    EXPECT_EQ(std::filesystem::exists(h.ReloadsPath) ? ReadFile(h.ReloadsPath) : "", c.owedAfter) << c.name;
  }
}

// Which file's value fail2ban runs a jail with: its files in its own order,
// each read as its reader reads it.
TEST(Fail2banFiles, TheLastFileThatSetsAnOption) {
  testing_support::TempDir t;
  t.write("jail.conf", "[INCLUDES]\nbefore = paths-debian.conf\n\n[DEFAULT]\nbantime = 10m\nmaxretry = 5\n\n"
                       "[sshd]\nport = ssh\nlogpath = %(sshd_log)s\n");
  t.write("jail.d/a.conf", "[sshd]\nbantime = 1\n# maxretry = 1\n;findtime = 1\n");
  t.write("jail.d/zz-tavrion-ipban.conf", "# managed\n\n[sshd]\nbantime = 2\nmaxretry = 3\n\n[web]\nfindtime = 4\n");
  t.write("jail.d/.hidden.conf", "[sshd]\nmaxretry = 9\n");
  std::filesystem::create_directories(t.file("jail.d/folder.conf"));
  t.write("jail.local", "[DEFAULT]\nmaxretry = 9\nfindtime = 9\n\n[sshd]\n  BanTime : 3600 ; an hour\n");
  t.write("jail.d/b.local", "[web]\nignoreip = 127.0.0.1\n    findtime = 7\nmaxretry=2\n");
  t.write("jail.d/c.locals", "[web]\nbantime = 1\n");
  t.write("jail.local.bak", "[web]\nbantime = 1\n");
  fail2ban::Host h;
  h.OverridesPath = t.file("jail.d/zz-tavrion-ipban.conf");
  EXPECT_EQ(fail2ban::jailFiles(h), (std::vector<std::string>{t.file("jail.conf"), t.file("jail.d/a.conf"),
                                                               h.OverridesPath, t.file("jail.local"),
                                                               t.file("jail.d/b.local")}));
  struct {
    const char* jail;
    const char* option;
    std::string setter;
  } cases[] = {
      {"sshd", "bantime", t.file("jail.local")},   // names in any case, ":" for "="
      {"sshd", "maxretry", h.OverridesPath},       // a [DEFAULT] after it does not win
      {"sshd", "findtime", ""},                    // comments set nothing
      {"web", "findtime", h.OverridesPath},        // an indented line continues the value before it
      {"web", "maxretry", t.file("jail.d/b.local")},
      {"web", "bantime", ""},
      {"nginx", "bantime", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fail2ban::lastSetter(c.jail, c.option, h), c.setter) << c.jail << " " << c.option;
}

TEST(OverrideChanges, JailsWhoseLinesDiffer) {
  const std::string head = fail2ban::overridesHeader;
  struct {
    std::string before, after;
    std::vector<std::string> changed;
  } cases[] = {
      {"", head, {}},
      {head, head + "\n[sshd]\nbantime = 60\n", {"sshd"}},
      {head + "\n[sshd]\nbantime = 60\n", head, {"sshd"}},
      {head + "\n[a]\nmaxretry = 3\n\n[b]\nmaxretry = 3\n", head + "\n[a]\nmaxretry = 3\n\n[b]\nmaxretry = 4\n", {"b"}},
      {head + "\n[a]\nmaxretry = 3\n", head + "\n[a]\nmaxretry = 3\nfindtime = 9\n", {"a"}},
      {head + "\n[b]\nbantime = 1\n\n[a]\nbantime = 1\n", head + "\n[a]\nbantime = 1\n\n[b]\nbantime = 1\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fail2ban::changedJails(c.before, c.after), c.changed) << c.before << c.after;
}

}  // namespace
