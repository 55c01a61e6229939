// Commands that write one file or piece of live state of another service,
// raced as real runs of the built `tavrion` started together, round after
// round: afterwards the file and the live state say what the committed rows
// say, and every run answered as its outcome was. One table of races; each
// row runs TAVRION_RACE_ROUNDS rounds (a few by default, for the suite's
// time; the long runs are made by hand).
//
// The runs share one private host (../shared_host.hpp): every run joins its
// mount namespace and stays on the host's network, where the database is;
// its nft enters the private network.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "fail2ban/fail2ban.hpp"
#include "firewall/firewall.hpp"
#include "../shared_host.hpp"
#include "own_database.hpp"
#include "panelcron/panelcron.hpp"
#include "schema_fixture.hpp"
#include "sshkeys/sshkeys.hpp"
#include "store/store.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using json = text::json;
using testing_support::ReadFile;
using testing_support::Slowdown;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

int roundsPerRace() {
  const char* v = std::getenv("TAVRION_RACE_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

using shared_host::runProgram;
using shared_host::SharedHost;
using shared_host::writeFile;

// nft's listing of a ruleset text loaded into a network of its own; a text
// nft refuses lists as its error.
std::string listed(const TempDir& d, const std::string& text) {
  std::string f = d.file("scratch.nft");
  writeFile(f, text);
  auto r = runProgram({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                       "/usr/sbin/nft -f \"$1\" && /usr/sbin/nft list table inet tavrion", "sh", f});
  return r.ok() ? r.out : "(refused: " + r.out + r.err + ")";
}

// Runs `f` when it goes, whatever ends the scope; what `f` throws is left.
struct Finally {
  std::function<void()> f;
  ~Finally() {
    try {
      f();
    } catch (const std::exception&) {
    }
  }
};

struct Outcome {
  int exit = -1;
  std::string key;  // the error's key, empty on success
  std::string text;
};

// The processes that wait on the flock of the file with this inode.
std::vector<pid_t> waitingOn(ino_t inode) {
  std::ifstream in("/proc/locks");
  std::vector<pid_t> pids;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream words(line);
    std::string before;
    for (std::string w; words >> w; before = w) {
      auto colon = w.rfind(':');
      if (colon != std::string::npos && std::count(w.begin(), w.end(), ':') == 2 &&
          w.substr(colon + 1) == std::to_string(inode))
        pids.push_back(static_cast<pid_t>(std::atoi(before.c_str())));
    }
  }
  return pids;
}
int waitersOn(ino_t inode) { return static_cast<int>(waitingOn(inode).size()); }

// The races' rig: the database, the shared host, the keys; what the table's
// rows use of it is public.
class HostRaces : public ::testing::Test {
 public:
  // A database server of the program's own: a race that fails a commit
  // holds every commit of its server meanwhile, which the other programs
  // running beside it must not wait on.
  static void SetUpTestSuite() {
    serverDir = new TempDir;
    server = new testing_support::OwnDatabaseServer(serverDir->file("mariadb"));
    if (!server->start()) return;
    database = new testing_support::TestDatabase("host_races");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() {
    delete database;
    delete server;
    delete serverDir;
  }

  void SetUp() override {
    if (!database) GTEST_FAIL() << "no database server of the program's own";
    db.emplace(store::Open());
    host.emplace(dir);
    if (!host->ready()) GTEST_SKIP() << "no private namespaces here (unshare, overlay, nsenter)";
    for (const char* k : {"ka", "kb", "kc", "kd", "ke", "kf"}) {
      std::string f = dir.file(k);
      ASSERT_TRUE(runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", k, "-f", f}).ok());
      std::string line = ReadFile(f + ".pub");
      keys[k] = line.substr(0, line.find('\n'));
      auto r = runProgram({"/usr/bin/ssh-keygen", "-lf", f + ".pub"});
      std::istringstream w(r.out);
      std::string bits;
      w >> bits >> fingerprints[k];
    }
  }

  // The runs of `racers`, started together: each waits on a shared flock of
  // the gate, which is let go once all of them wait. `meanwhile` runs after
  // the start, while they run; `done` tells it when all have ended.
  std::vector<Outcome> race(const std::vector<std::vector<std::string>>& racers,
                            const std::function<void(const std::atomic<int>& done)>& meanwhile = nullptr) {
    std::string gate = dir.file("gate");
    int fd = ::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::flock(fd, LOCK_EX);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<Outcome> out(racers.size());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < racers.size(); ++i)
      threads.emplace_back([&, i] {
        std::vector<std::string> argv = {"/usr/bin/nsenter", "--mount=" + host->ns("mnt"), "--", "/usr/bin/flock",
                                         "-s",               gate,                           testing_support::TavrionBin()};
        argv.insert(argv.end(), racers[i].begin(), racers[i].end());
        argv.push_back("--output=json");
        auto r = runProgram(argv);
        out[i].exit = r.exitCode;
        out[i].text = r.out + r.err;
        try {
          json env = testing_support::Envelope(r);
          if (env.contains("errors")) out[i].key = env["errors"]["key"].get<std::string>();
        } catch (const std::exception&) {
          out[i].key = "(no envelope)";
        }
        ++done;
      });
    auto until = Clock::now() + std::chrono::seconds(30 * Slowdown);
    while (waitersOn(st.st_ino) < static_cast<int>(racers.size()) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
    try {
      if (meanwhile) meanwhile(done);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test's own part of the round failed: " << e.what();
    }
    for (auto& t : threads) t.join();
    return out;
  }

  // Holds every commit of the server (BACKUP STAGE BLOCK_COMMIT) from before
  // the start, waits for the run's connection to wait on its commit, and
  // kills that connection: the commit fails after everything before it ran.
  std::function<void(const std::atomic<int>&)> killAtCommit() {
    return [this](const std::atomic<int>& done) {
      // Every commit of the server waits meanwhile: the stage ends whatever
      // happens here.
      Finally end{[this] { control->Simple("BACKUP STAGE END"); }};
      auto until = Clock::now() + std::chrono::seconds(60 * Slowdown);
      while (!done && Clock::now() < until) {
        auto row = look(
            "SELECT id, info FROM information_schema.processlist WHERE db = ? AND id <> CONNECTION_ID() AND "
            "state = 'Waiting for backup lock' LIMIT 1",
            {database->name()});
        if (row) {
          killed = row->Str("info");
          int64_t id = row->Int("id");
          control->Simple("KILL " + std::to_string(id));
          // The commits go on only once the connection is gone: a kill
          // noticed after the lock's end would let its commit through.
          while (Clock::now() < until &&
                 look("SELECT 1 FROM information_schema.processlist WHERE id = ?", {id}))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
  }
  // Holds what `sql` locks from before the start: the rows and gaps that
  // its statements read FOR UPDATE in a transaction of the test, or the
  // tables of a LOCK TABLES. They go once `held` runs wait on a lock (the
  // held one, or a named lock): what each run does next then happens
  // together, as on a busy server, in any order.
  void holdRows(const std::vector<std::string>& sql) {
    control.emplace(store::Open());
    tablesLocked = sql.front().rfind("LOCK TABLES", 0) == 0;
    if (!tablesLocked) control->Simple("START TRANSACTION");
    for (const auto& q : sql) tablesLocked ? control->Simple(q) : (void)control->Query(q);
  }
  std::function<void(const std::atomic<int>&)> releaseRows(int held) {
    return [this, held](const std::atomic<int>& done) {
      Finally release{[this] { control->Simple(tablesLocked ? "UNLOCK TABLES" : "ROLLBACK"); }};
      auto until = Clock::now() + std::chrono::seconds(30 * Slowdown);
      while (!done && Clock::now() < until) {
        // A statement of these commands that runs this long waits on a lock.
        auto row = look(
            "SELECT COUNT(*) AS waiting FROM information_schema.processlist WHERE db = ? AND id <> CONNECTION_ID() "
            "AND info IS NOT NULL AND time_ms > 20",
            {database->name()});
        if (row && row->Int("waiting") >= held) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (Clock::now() >= until) ADD_FAILURE() << "fewer than " << held << " runs waited on the held rows";
    };
  }
  // A look at the server's process list from the control connection; a
  // look that fails (the server's own temporary table gone, on a loaded
  // machine) is taken again at the next turn.
  std::optional<store::Row> look(std::string_view sql, const store::Params& p) {
    try {
      return control->QueryRow(sql, p);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  void holdCommits() {
    control.emplace(store::Open());
    control->Simple("BACKUP STAGE START");
    control->Simple("BACKUP STAGE BLOCK_COMMIT");
  }

  // What the committed rows say, next to what the files and the live state
  // hold; an empty text when they agree.
  std::string firewallDisagrees() {
    std::string want = listed(dir, firewall::renderRuleset(firewall::ListPorts(*db), firewall::ListIPs(*db)));
    std::string file = listed(dir, ReadFile(dir.file("etc/upper/nftables-tavrion.conf")));
    std::string live = host->liveTable();
    if (want == file && want == live) return "";
    return "rows say:\n" + want + "file loads as:\n" + file + "live table:\n" + live;
  }
  std::string overridesDisagree() {
    std::string want = fail2ban::renderOverrides(*db), file = ReadFile(dir.file("jail.d/zz-tavrion-ipban.conf"));
    return want == file ? "" : "rows say:\n" + want + "file:\n" + file;
  }
  std::string keysDisagree() {
    std::multiset<std::string> want, inFile;
    for (const auto& r : db->Query("SELECT public_key FROM ssh_keys")) want.insert(r.Str(0));
    std::string text = ReadFile(dir.file("root/.ssh/authorized_keys"));
    std::istringstream lines(text);
    bool inside = false;
    for (std::string l; std::getline(lines, l);) {
      if (l == sshkeys::blockBegin) inside = true;
      else if (l == sshkeys::blockEnd) inside = false;
      else if (inside) inFile.insert(l);
    }
    if (want == inFile) return "";
    std::string out = "rows say:\n";
    for (const auto& k : want) out += k + "\n";
    return out + "file:\n" + text;
  }
  // The cron file as the enabled rows render it, with the logs folder of
  // the install root the runs see: the shared host's own, whatever root the
  // test itself sees (an installed host's is /tavrion).
  std::string cronOfRows() {
    std::vector<panelcron::Job> jobs;
    for (const auto& r : db->Query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' "
                                   "ORDER BY created_at, name"))
      jobs.push_back({r.Str(0), r.Str(1), r.Str(2), ""});
    return panelcron::Render(jobs, shared_host::sharedHostLogDir);
  }
  std::string cronDisagrees() {
    std::string want = cronOfRows(), file = ReadFile(dir.file("cron.d/tavrion-panel"));
    return want == file ? "" : "rows say:\n" + want + "file:\n" + file;
  }
  void writeCron() { writeFile(dir.file("cron.d/tavrion-panel"), cronOfRows()); }

  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  static std::string keys_of(const std::vector<Outcome>& out) {
    std::string s;
    for (const auto& o : out) s += "[" + (o.key.empty() ? std::string("ok") : o.key) + "] ";
    return s;
  }

  static inline TempDir* serverDir = nullptr;
  static inline testing_support::OwnDatabaseServer* server = nullptr;
  static inline testing_support::TestDatabase* database = nullptr;
  TempDir dir;
  std::optional<store::Db> db, control;
  std::optional<SharedHost> host;
  std::map<std::string, std::string> keys, fingerprints;
  std::string killed;  // the statement of the connection killed at its commit
  bool tablesLocked = false;
};

struct Race {
  const char* name;
  // The rows and files before a round.
  std::function<void(HostRaces&)> before;
  std::vector<std::vector<std::string>> racers;
  bool killAtCommit = false;
  // What must hold after it: empty, or what went wrong.
  std::function<std::string(HostRaces&, const std::vector<Outcome>&)> after;
  // Rows the test holds until `held` runs wait (see holdRows).
  std::vector<std::string> hold = {};
  int held = 0;
};

// Every run answered success.
std::string allOk(const std::vector<Outcome>& out) {
  for (const auto& o : out)
    if (o.exit != 0) return "a run failed: " + o.text;
  return "";
}

TEST_F(HostRaces, WritersOfOneFileNeverLoseEachOthersChanges) {
  std::vector<Race> races = {
      {"three ports closed at once",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM firewall_ports");
         t.db->Exec("DELETE FROM firewall_ips");
       },
       {{"firewall", "portSet", "--name=http", "--enabled=false"},
        {"firewall", "portSet", "--name=https", "--enabled=false"},
        {"firewall", "portSet", "--name=api", "--enabled=false"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         if (t.count("SELECT COUNT(*) FROM firewall_ports WHERE NOT enabled") != 3) return std::string("not all closed");
         return t.firewallDisagrees();
       },
       {"LOCK TABLES firewall_ips WRITE"},
       3},
      {"three overlapping allow blocks at once",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM firewall_ports");
         t.db->Exec("DELETE FROM firewall_ips");
       },
       {{"firewall", "ipAdd", "--ip=10.0.0.0/8", "--action=allow"},
        {"firewall", "ipAdd", "--ip=10.1.0.0/16", "--action=allow"},
        {"firewall", "ipAdd", "--ip=10.1.2.0/24", "--action=allow"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         int ok = 0;
         for (const auto& o : out) {
           if (o.exit == 0) ++ok;
           else if (o.key != "firewall_ip_overlaps") return "refused as " + o.key + ": " + o.text;
         }
         if (ok != 1 || t.count("SELECT COUNT(*) FROM firewall_ips") != 1) return "more than one block passed";
         return t.firewallDisagrees();
       },
       {"SELECT * FROM firewall_ips FOR UPDATE"},
       3},
      {"a port, a rule and a resync at once",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM firewall_ports");
         t.db->Exec("DELETE FROM firewall_ips");
       },
       {{"firewall", "portSet", "--name=http", "--enabled=false"},
        {"firewall", "ipAdd", "--ip=192.0.2.0/24", "--action=deny", "--currentIp=198.51.100.1"},
        {"firewall", "sync"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         return t.firewallDisagrees();
       },
       {"LOCK TABLES firewall_ips WRITE"},
       3},
      {"three thresholds of one jail at once",
       [](HostRaces& t) { t.db->Exec("DELETE FROM ipban_overrides"); },
       {{"ipban", "configure", "--jail=sshd", "--maxretry=3"},
        {"ipban", "configure", "--jail=sshd", "--findtime=120"},
        {"ipban", "configure", "--jail=sshd", "--bantime=600"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         if (t.count("SELECT COUNT(*) FROM ipban_overrides WHERE jail = 'sshd' AND maxretry = 3 AND findtime = 120 "
                     "AND bantime = 600") != 1)
           return std::string("a threshold was lost");
         return t.overridesDisagree();
       },
       {"SELECT * FROM ipban_overrides FOR UPDATE"},
       3},
      {"keys added and deleted at once",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM ssh_keys");
         for (const char* k : {"ke", "kf"})
           t.db->Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint) VALUES (?, ?, ?, ?)",
                      {k, k, t.keys[k], t.fingerprints[k]});
         sshkeys::Sync(*t.db, t.dir.file("root/.ssh/authorized_keys"));
       },
       {{"sshKey", "create", "--name=ka", "--key=@ka"},
        {"sshKey", "create", "--name=kb", "--key=@kb"},
        {"sshKey", "create", "--name=kc", "--key=@kc"},
        {"sshKey", "create", "--name=kd", "--key=@kd"},
        {"sshKey", "delete", "--id=ke"},
        {"sshKey", "delete", "--id=kf"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         return t.keysDisagree();
       },
       {"SELECT * FROM ssh_keys FOR UPDATE"},
       6},
      {"tasks created, changed and deleted at once",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM panel_cron");
         t.db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES ('c', 'stop-me', '0 1 * * *', "
                    "'fleet report'), ('d', 'drop-me', '0 2 * * *', 'fleet report'), ('e', 'move-me', '0 5 * * *', "
                    "'fleet report'), ('f', 'start-me', '0 6 * * *', 'fleet report')");
         t.db->Exec("UPDATE panel_cron SET state = 'disable' WHERE name = 'start-me'");
         t.writeCron();
       },
       {{"panelCron", "create", "--name=one", "--schedule=0 3 * * *", "--command=fleet report"},
        {"panelCron", "create", "--name=two", "--schedule=0 4 * * *", "--command=fleet report"},
        {"panelCron", "disable", "--name=stop-me"},
        {"panelCron", "enable", "--name=start-me"},
        {"panelCron", "update", "--name=move-me", "--schedule=30 5 * * *"},
        {"panelCron", "delete", "--name=drop-me"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         return t.cronDisagrees();
       },
       {"SELECT * FROM panel_cron FOR UPDATE"},
       6},
      {"root's last key deleted while password login is switched off",
       [](HostRaces& t) {
         writeFile(t.dir.file("root/.ssh/authorized_keys"), t.keys["ka"] + "\n", 0600);
         writeFile(t.dir.file("sshd.d/00-quillbar-root.conf"), "PermitRootLogin yes\n");
         writeFile(t.dir.file("root/journal.txt"),
                   "2026-12-01T10:00:00+0000 panel sshd[9]: Accepted publickey for root from 10.0.0.4 port 1 ssh2: "
                   "ED25519 " + t.fingerprints["ka"] + "\n");
       },
       {{"rootAccess", "keyDelete", "--fingerprint=@fp-ka"}, {"rootAccess", "setPasswordLogin", "--enabled=false"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         int ok = 0;
         for (const auto& o : out) {
           if (o.exit == 0) ++ok;
           else if (o.key != "no_root_key" && o.key != "last_key_password_disabled")
             return "refused as " + o.key + ": " + o.text;
         }
         bool keyStays = ReadFile(t.dir.file("root/.ssh/authorized_keys")).find("ssh-ed25519") != std::string::npos;
         bool passwordIn = ReadFile(t.dir.file("sshd.d/00-quillbar-root.conf")).find("PermitRootLogin yes") !=
                           std::string::npos;
         if (!keyStays && !passwordIn) return std::string("root has neither a key nor the password login");
         if (ok != 1) return "runs that succeeded: " + std::to_string(ok);
         return std::string();
       }},
      {"root's own key pair made twice at once",
       [](HostRaces& t) {
         for (const char* f : {"root/.ssh/id_ed25519", "root/.ssh/id_ed25519.pub"}) std::filesystem::remove(t.dir.file(f));
       },
       {{"rootAccess", "generate"}, {"rootAccess", "generate"}},
       false,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (auto e = allOk(out); !e.empty()) return e;
         auto pub = runProgram({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", t.dir.file("root/.ssh/id_ed25519")});
         std::string derived = pub.out.substr(0, pub.out.find(' ', pub.out.find(' ') + 1));
         std::string stored = ReadFile(t.dir.file("root/.ssh/id_ed25519.pub"));
         if (derived.empty() || stored.rfind(derived, 0) != 0)
           return "the halves differ: private gives " + pub.out + pub.err + "public file: " + stored;
         return "";
       }},
      {"a key deleted whose commit fails",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM ssh_keys");
         t.db->Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint) VALUES ('kc', 'kc', ?, ?)",
                    {t.keys["kc"], t.fingerprints["kc"]});
         sshkeys::Sync(*t.db, t.dir.file("root/.ssh/authorized_keys"));
       },
       {{"sshKey", "delete", "--id=kc"}},
       true,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (out[0].key != "delete_failed") return "answered " + out[0].key + ": " + out[0].text;
         if (t.count("SELECT COUNT(*) FROM ssh_keys") != 1) return std::string("the row went");
         return t.keysDisagree();
       }},
      {"a task deleted whose commit fails",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM panel_cron");
         t.db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES ('d', 'drop-me', '0 2 * * *', "
                    "'fleet report')");
         t.writeCron();
       },
       {{"panelCron", "delete", "--name=drop-me"}},
       true,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (out[0].key != "delete_failed") return "answered " + out[0].key + ": " + out[0].text;
         if (t.count("SELECT COUNT(*) FROM panel_cron") != 1) return std::string("the row went");
         return t.cronDisagrees();
       }},
      {"a task stopped whose commit fails",
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM panel_cron");
         t.db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES ('c', 'stop-me', '0 1 * * *', "
                    "'fleet report')");
         t.writeCron();
       },
       {{"panelCron", "disable", "--name=stop-me"}},
       true,
       [](HostRaces& t, const std::vector<Outcome>& out) -> std::string {
         if (out[0].key != "update_failed") return "answered " + out[0].key + ": " + out[0].text;
         if (t.count("SELECT COUNT(*) FROM panel_cron WHERE state = 'enable'") != 1)
           return std::string("the row changed");
         return t.cronDisagrees();
       }},
  };

  const int rounds = roundsPerRace();
  for (const Race& race : races) {
    // "@name" in an argument stands for a key made in SetUp, "@fp-name" for
    // its fingerprint.
    auto racers = race.racers;
    for (auto& argv : racers)
      for (auto& a : argv) {
        auto at = a.find('@');
        if (at == std::string::npos || a.find("=@") != at - 1) continue;
        std::string ref = a.substr(at + 1);
        a = a.substr(0, at) + (ref.rfind("fp-", 0) == 0 ? fingerprints[ref.substr(3)] : keys[ref]);
      }
    int failed = 0;
    std::string first;
    auto start = Clock::now();
    for (int round = 1; round <= rounds; ++round) {
      race.before(*this);
      killed.clear();
      std::vector<Outcome> out;
      if (race.killAtCommit) {
        holdCommits();
        out = this->race(racers, killAtCommit());
      } else {
        if (!race.hold.empty()) {
          holdRows(race.hold);
          out = this->race(racers, releaseRows(race.held));
        } else {
          out = this->race(racers);
        }
      }
      std::string why = race.after(*this, out);
      if (race.killAtCommit && killed.empty()) why = "no commit to fail: " + why;
      if (!why.empty() && race.killAtCommit) why = "killed at: " + killed + "\n" + why;
      if (!why.empty()) {
        if (!failed) first = "round " + std::to_string(round) + " " + keys_of(out) + "\n" + why;
        ++failed;
      }
    }
    // The figures of the long runs made by hand.
    std::printf("%-64s %3d of %3d rounds failed, %.1f s\n", race.name, failed, rounds,
                std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_EQ(failed, 0) << race.name << ": failed " << failed << " of " << rounds << " rounds; first, "
                         << first;
  }
}

// A writer whose database connection drops after it read the rows and
// before it wrote the file (a server restart, a KILL, a read timeout): its
// named lock goes with the connection, a second writer commits meanwhile,
// and the file must still end as the committed rows say. The writers run in
// this process through their packages; each one's seam runs between its read
// and its write, where the test kills the connection and lets the second
// writer go as far as it can before the first goes on.
struct LostWriter {
  const char* name;
  std::string lockFile;  // the host's lock of the file's writers (a file or a folder)
  // The named lock the writer's command takes; null when the package takes
  // its own.
  const char* namedLock;
  std::function<void(HostRaces&)> before;
  // Writer 0 or 1: its change and its rewrite on `db`, `pause` run in the
  // package's seam (none for the second).
  std::function<void(HostRaces&, store::Db& db, int which, const std::function<void()>& pause)> write;
  std::function<std::string(HostRaces&)> after;
};

TEST_F(HostRaces, AWriterWhoseConnectionDropsBeforeItsWriteNeverWritesOverTheNext) {
  std::filesystem::create_directories(dir.file("locks"));
  // The live table as the loads leave it: each load reads the file when it
  // starts, as nft does, and the last load's reading stays.
  auto live = std::make_shared<std::string>();
  std::vector<LostWriter> writers = {
      {"the cron file", dir.file("cron.d"), panelcron::writersLock,
       [](HostRaces& t) { t.db->Exec("DELETE FROM panel_cron"); },
       [](HostRaces& t, store::Db& db, int which, const std::function<void()>& pause) {
         const char* name = which ? "two" : "one";
         db.Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, ?, '0 1 * * *', 'fleet report')",
                 {name, name});
         panelcron::Sync(db, {t.dir.file("cron.d/tavrion-panel"), t.dir.file("cron.d/tavrion"),
                              shared_host::sharedHostLogDir, pause});
       },
       [](HostRaces& t) { return t.cronDisagrees(); }},
      {"the ban overrides", dir.file("locks/ipban.lock"), fail2ban::overridesLock,
       [](HostRaces& t) { t.db->Exec("DELETE FROM ipban_overrides"); },
       [](HostRaces& t, store::Db& db, int which, const std::function<void()>& pause) {
         const char* jail = which ? "web" : "sshd";
         db.Exec("INSERT INTO ipban_overrides (id, jail, maxretry) VALUES (?, ?, 3)", {jail, jail});
         fail2ban::Host h;
         h.OverridesPath = t.dir.file("jail.d/zz-tavrion-ipban.conf");
         h.LockPath = t.dir.file("locks/ipban.lock");
         h.ReloadsPath = t.dir.file("locks/ipban.reloads");
         h.BeforeWrite = pause;
         // A running fail2ban that takes every reload, its jails at the rows'
         // maxretry.
         h.Run = [](const proc::Spec& s) {
           proc::Result r;
           r.exitCode = 0;
           const std::string& verb = s.argv.at(1);
           r.out = verb == "status" ? "Status\n`- Jail list:\tsshd, web\n" : verb == "get" ? "3\n" : "OK\n";
           return r;
         };
         fail2ban::Sync(db, "", h);
       },
       [](HostRaces& t) { return t.overridesDisagree(); }},
      {"root's managed keys", dir.file("root/.ssh/authorized_keys.lock"), sshkeys::writersLock,
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM ssh_keys");
         sshkeys::Sync(*t.db, t.dir.file("root/.ssh/authorized_keys"));
       },
       [](HostRaces& t, store::Db& db, int which, const std::function<void()>& pause) {
         const char* k = which ? "kb" : "ka";
         db.Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint) VALUES (?, ?, ?, ?)",
                 {k, k, t.keys[k], t.fingerprints[k]});
         sshkeys::Sync(db, t.dir.file("root/.ssh/authorized_keys"), pause);
       },
       [](HostRaces& t) { return t.keysDisagree(); }},
      {"the ruleset and its live table", dir.file("locks/firewall.lock"), nullptr,
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM firewall_ports");
         t.db->Exec("DELETE FROM firewall_ips");
       },
       [live](HostRaces& t, store::Db& db, int which, const std::function<void()>& pause) {
         firewall::Host h;
         h.RulesetPath = t.dir.file("inproc-nftables.conf");
         h.LockPath = t.dir.file("locks/firewall.lock");
         h.LoadRuleset = [live](const std::string& path) { *live = ReadFile(path); };
         h.BeforeWrite = pause;
         firewall::SetPort(db, which ? "https" : "http", false, "", h);
       },
       [live](HostRaces& t) -> std::string {
         std::string want = firewall::renderRuleset(firewall::ListPorts(*t.db), firewall::ListIPs(*t.db));
         std::string file = ReadFile(t.dir.file("inproc-nftables.conf"));
         if (want == file && want == *live) return "";
         return "rows say:\n" + want + "file:\n" + file + "live table:\n" + *live;
       }},
  };
  // A writer as its command runs it: the named lock, then the change and
  // the rewrite.
  auto run = [this](const LostWriter& w, store::Db& db, int which, const std::function<void()>& pause) {
    std::optional<store::NamedLock> lock;
    if (w.namedLock) {
      lock.emplace(db, w.namedLock, 30);
      if (!lock->Held()) throw std::runtime_error("the named lock stayed taken");
    }
    w.write(*this, db, which, pause);
  };

  for (const auto& w : writers) {
    w.before(*this);
    store::Db first = store::Open();
    int64_t id = first.QueryRow("SELECT CONNECTION_ID()")->Int(0);
    store::Db killer = store::Open();
    std::atomic<bool> secondDone{false};
    std::string secondFailed;
    std::thread second;
    auto pause = [&] {
      killer.Simple("KILL " + std::to_string(id));
      testing_support::waitFor([&] {
        return !killer.QueryRow("SELECT 1 FROM information_schema.processlist WHERE id = ?", {id});
      });
      second = std::thread([&] {
        try {
          store::Db own = store::Open();
          run(w, own, 1, nullptr);
        } catch (const std::exception& e) {
          secondFailed = e.what();
        }
        secondDone = true;
      });
      // As far as the second writer gets: to its end, or to the host's lock.
      struct stat st {};
      bool reached = testing_support::waitFor([&] {
        return secondDone || (::stat(w.lockFile.c_str(), &st) == 0 && waitersOn(st.st_ino) > 0);
      }, std::chrono::seconds(30));
      if (!reached) ADD_FAILURE() << w.name << ": the second writer neither ended nor waited on the host's lock";
    };
    try {
      run(w, first, 0, pause);
    } catch (const std::exception& e) {
      ADD_FAILURE() << w.name << ": the first writer failed: " << e.what();
    }
    if (second.joinable()) second.join();
    EXPECT_EQ(secondFailed, "") << w.name;
    EXPECT_EQ(w.after(*this), "") << w.name;
  }
}

// A writer killed after its commit and before its file write (it waits on
// the host's lock, which the test holds): the next writer of that file
// repairs it from the rows, the live state included, whatever it changes
// itself.
struct KilledWriter {
  const char* name;
  std::string lock;  // the host's lock of the file's writers (a file or a folder), as the test reaches it
  std::function<void(HostRaces&)> before;
  std::vector<std::string> killed, next;
  std::function<std::string(HostRaces&)> after;
};

TEST_F(HostRaces, AWriterKilledAfterItsCommitIsRepairedByTheNext) {
  std::vector<KilledWriter> writers = {
      {"the cron file", dir.file("cron.d"),
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM panel_cron");
         t.writeCron();
       },
       {"panelCron", "create", "--name=cut", "--schedule=0 3 * * *", "--command=fleet report"},
       {"panelCron", "create", "--name=next", "--schedule=0 4 * * *", "--command=fleet report"},
       [](HostRaces& t) -> std::string {
         if (t.count("SELECT COUNT(*) FROM panel_cron WHERE name = 'cut'") != 1) return "the cut change is not a row";
         return t.cronDisagrees();
       }},
      {"the ban overrides and the live jails", host->inside("/run/tavrion-ipban.lock"),
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM ipban_overrides");
         writeFile(t.dir.file("jail.d/zz-tavrion-ipban.conf"), fail2ban::renderOverrides(*t.db));
         for (const char* j : {"sshd", "web"}) std::filesystem::remove(t.dir.file(std::string("root/f2b/live-") + j));
       },
       {"ipban", "configure", "--jail=web", "--maxretry=7"},
       {"ipban", "configure", "--jail=sshd", "--bantime=600"},
       [](HostRaces& t) -> std::string {
         if (auto e = t.overridesDisagree(); !e.empty()) return e;
         std::string web = ReadFile(t.dir.file("root/f2b/live-web")), sshd = ReadFile(t.dir.file("root/f2b/live-sshd"));
         if (web != "maxretry = 7\n" || sshd != "bantime = 600\n")
           return "the running jails hold: web " + web + ", sshd " + sshd;
         return "";
       }},
      {"root's managed keys", dir.file("root/.ssh/authorized_keys.lock"),
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM ssh_keys");
         sshkeys::Sync(*t.db, t.dir.file("root/.ssh/authorized_keys"));
       },
       {"sshKey", "create", "--name=ka", "--key=@ka"},
       {"sshKey", "create", "--name=kb", "--key=@kb"},
       [](HostRaces& t) -> std::string {
         if (t.count("SELECT COUNT(*) FROM ssh_keys") != 2) return "the cut change is not a row";
         return t.keysDisagree();
       }},
      {"the ruleset and its live table", host->inside("/run/tavrion-firewall.lock"),
       [](HostRaces& t) {
         t.db->Exec("DELETE FROM firewall_ports");
         t.db->Exec("DELETE FROM firewall_ips");
       },
       {"firewall", "portSet", "--name=http", "--enabled=false"},
       {"firewall", "ipAdd", "--ip=192.0.2.0/24", "--action=deny", "--currentIp=198.51.100.1"},
       [](HostRaces& t) -> std::string {
         if (t.count("SELECT COUNT(*) FROM firewall_ports WHERE name = 'http' AND NOT enabled") != 1)
           return "the cut change is not a row";
         return t.firewallDisagrees();
       }},
  };
  auto withKeys = [this](std::vector<std::string> argv) {
    for (auto& a : argv)
      if (auto at = a.find("=@"); at != std::string::npos) a = a.substr(0, at + 1) + keys[a.substr(at + 2)];
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--mount=" + host->ns("mnt"), "--", testing_support::TavrionBin()});
    argv.push_back("--output=json");
    return argv;
  };
  for (const auto& w : writers) {
    w.before(*this);
    int fd = std::filesystem::is_directory(w.lock) ? ::open(w.lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                   : ::open(w.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << w.lock;
    Finally unlock{[fd] { ::close(fd); }};
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat st {};
    ::fstat(fd, &st);
    proc::Result cut;
    std::thread first([&] { cut = runProgram(withKeys(w.killed)); });
    std::vector<pid_t> waiting;
    bool reached = testing_support::waitFor([&] { return !(waiting = waitingOn(st.st_ino)).empty(); },
                                            std::chrono::seconds(30));
    if (reached) ::kill(waiting.front(), SIGKILL);
    first.join();
    ASSERT_TRUE(reached) << w.name << ": the writer never reached the host's lock: " << cut.out << cut.err;
    EXPECT_EQ(cut.signal, SIGKILL) << w.name << ": " << cut.out;
    unlock.f();
    unlock.f = [] {};
    auto next = runProgram(withKeys(w.next));
    EXPECT_EQ(next.exitCode, 0) << w.name << ": " << next.out << next.err;
    EXPECT_EQ(w.after(*this), "") << w.name;
  }
}

}  // namespace
