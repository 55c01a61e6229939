// The host firewall's ruleset (the file and the live table) and the ban
// overrides (the file and the running jails), each writer cut at each of
// its places, then the next ordinary run: the file and the live state are
// the old ones or the new ones, whole, and after the next run they say
// what the rows say, with no unfinished file and no process left. The peers
// are the real ones: nft in the private host's network namespace
// (../shared_host.hpp), and fail2ban running in the private host.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "../shared_host.hpp"
#include "cuts.hpp"
#include "fail2ban/fail2ban.hpp"
#include "firewall/firewall.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"

namespace firewall_cuts {

using shared_host::SharedHost;
using testing_support::ReadFile;
using testing_support::TempDir;

// The test's own children now (the private host's holder): what
// cuts::Leftovers leaves alone.
std::set<pid_t> childrenNow() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.insert(pid);
  }
  return out;
}

// What an unfinished replacement leaves under its temporary name.
std::vector<std::string> strays(const std::string& dir) { return cuts::NamesMatching(dir, R"(\..+)"); }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

class FirewallCuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("firewall_cuts");
    testing_support::ApplySchema();
    cuts::AdoptOrphans();
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    CUTS_REQUIRE_CUT_POINTS();
    for (const char* p : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/nft"})
      if (::access(p, X_OK) != 0) GTEST_SKIP() << "needs " << p;
    db.emplace(store::Open());
    for (const char* t : {"firewall_ports", "firewall_ips", "ipban_overrides", "audit_log"})
      db->Exec(std::string("DELETE FROM ") + t);
  }
  // An ordinary run of the program on the private host.
  proc::Result run(const SharedHost& h, const std::vector<std::string>& args) {
    proc::Spec s;
    s.argv = h.enter();
    s.argv.push_back(testing_support::TavrionBin());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    return proc::Run(s);
  }

  static inline testing_support::TestDatabase* database = nullptr;
  TempDir dir;
  std::optional<store::Db> db;
  const std::string mark = dir.file("mark");
};

// nft's listing of a ruleset text loaded into a network of its own.
std::string listed(const TempDir& d, const std::string& text) {
  std::string f = d.file("scratch.nft");
  std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
  proc::Spec s;
  s.argv = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
            "/usr/sbin/nft -f \"$1\" && /usr/sbin/nft list table inet tavrion", "sh", f};
  s.mergeStderr = true;
  auto r = proc::Run(s);
  return r.ok() ? r.out : "(refused: " + r.out + ")";
}

struct RulesetWriter {
  const char* name;
  std::vector<std::string> args;
  std::vector<const char*> places;
  // Rows changed by hand after the old state was loaded: work that the
  // command finds to do.
  std::vector<std::string> pending = {};
};

TEST_F(FirewallCuts, TheRulesetAndItsLiveTable) {
  SharedHost host(dir);
  if (!host.ready()) GTEST_SKIP() << "no private namespaces here (unshare, overlay, nsenter)";
  const auto known = childrenNow();
  const std::string file = dir.file("etc/upper/nftables-tavrion.conf"), etcChanges = dir.file("etc/upper");
  const std::vector<RulesetWriter> writers = {
      {"a port closed",
       {"firewall", "portSet", "--name=http", "--enabled=false"},
       {"firewall.row_written", "firewall.ruleset_written", "firewall.ruleset_loaded"}},
      {"a deny rule added",
       {"firewall", "ipAdd", "--ip=192.0.2.0/24", "--action=deny", "--currentIp=198.51.100.1"},
       {"firewall.row_written", "firewall.ruleset_written", "firewall.ruleset_loaded"}},
      {"a rule removed",
       {"firewall", "ipRemove", "--id=r1"},
       {"firewall.row_written", "firewall.ruleset_written", "firewall.ruleset_loaded"}},
      {"the table loaded again from rows changed meanwhile",
       {"firewall", "sync"},
       {"firewall.ruleset_written", "firewall.ruleset_loaded"},
       {"INSERT INTO firewall_ports (id, name, enabled) VALUES ('p2', 'https', 0)"}},
  };
  auto rowsSay = [&] { return firewall::renderRuleset(firewall::ListPorts(*db), firewall::ListIPs(*db)); };
  auto live = [&] { return host.liveTable(); };
  for (const auto& w : writers)
    for (const char* place : w.places)
      for (const auto& sig : cuts::KillAndHangUp()) {
        SCOPED_TRACE(std::string(w.name) + " cut at " + place + " by " + sig.name);
        // The old state: rows, file and table agree.
        db->Exec("DELETE FROM firewall_ports");
        db->Exec("DELETE FROM firewall_ips");
        db->Exec("INSERT INTO firewall_ports (id, name, enabled) VALUES ('p1', 'api', 0)");
        db->Exec("INSERT INTO firewall_ips (id, ip, action) VALUES ('r1', '203.0.113.0/24', 'deny')");
        auto sync = run(host, {"firewall", "sync"});
        ASSERT_TRUE(sync.ok()) << sync.out;
        for (const auto& q : w.pending) db->Exec(q);
        const std::string oldFile = ReadFile(file), oldLive = live();
        ASSERT_EQ(oldLive, listed(dir, oldFile));

        auto cut = cuts::RunCut(w.args, place, sig, mark, "", {}, host.enter());
        cuts::ExpectCut(cut, place, sig);
        // Old or new, each whole: the rows as the run left them are the new.
        // A shutdown's or a terminal's signal waits for the end of the step.
        const std::string newFile = rowsSay(), nowFile = ReadFile(file), nowLive = live();
        const bool deferred = sig.number != SIGKILL;
        EXPECT_TRUE(nowFile == newFile || (!deferred && nowFile == oldFile)) << nowFile;
        EXPECT_TRUE(nowLive == listed(dir, newFile) || (!deferred && nowLive == oldLive)) << nowLive;
        EXPECT_EQ(joined(strays(etcChanges)), "");

        // The next ordinary run, another change, puts everything in line.
        auto next = run(host, {"firewall", "portSet", "--name=user", "--enabled=false"});
        EXPECT_TRUE(next.ok()) << next.out;
        EXPECT_EQ(ReadFile(file), rowsSay());
        EXPECT_EQ(live(), listed(dir, rowsSay()));
        EXPECT_EQ(joined(strays(etcChanges)), "");
        EXPECT_EQ(joined(cuts::Leftovers(known)), "");
      }
}

// fail2ban's two jails of the private host, with the installer's
// thresholds set in the open.
std::string jails(const TempDir& d) {
  std::string out = "[DEFAULT]\nbackend = polling\naction =\nmaxretry = 5\nfindtime = 600\nbantime = 600\n";
  for (const char* j : {"alpha", "beta"}) {
    std::string log = d.file(std::string(j) + ".log");
    std::ofstream(log) << "";
    out += std::string("\n[") + j + "]\nenabled = true\nfilter = sshd\nlogpath = " + log + "\n";
  }
  return out;
}

using Values = std::map<std::string, std::vector<int64_t>>;  // jail: maxretry, findtime, bantime

// What the rows give each jail: its override, else the installer's value.
Values rowValues(store::Db& db) {
  Values out;
  for (const char* j : {"alpha", "beta"}) out[j] = {5, 600, 600};
  for (const auto& r : db.Query("SELECT jail, maxretry, findtime, bantime FROM ipban_overrides"))
    for (std::size_t i = 0; i < 3; ++i)
      if (auto v = r.OptInt(fail2ban::thresholdOptions[i])) out[r.Str("jail")][i] = *v;
  return out;
}

// What the running fail2ban answers, all in one session of its client.
Values liveValues(const SharedHost& h) {
  std::string input;
  for (const char* j : {"alpha", "beta"})
    for (const char* o : fail2ban::thresholdOptions) input += std::string("get ") + j + " " + o + "\n";
  auto r = h.fail2ban({"-i"}, input);
  std::vector<int64_t> answers;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("fail2ban> ", 0) == 0 && l.size() > 10) answers.push_back(std::atoll(l.c_str() + 10));
  Values out;
  if (answers.size() != 6) return out;
  out["alpha"] = {answers[0], answers[1], answers[2]};
  out["beta"] = {answers[3], answers[4], answers[5]};
  return out;
}

std::string show(const Values& v) {
  std::string out;
  for (const auto& [j, t] : v) out += j + ":" + std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" + std::to_string(t[2]) + " ";
  return out.empty() ? "(no answer)" : out;
}

// A change of one jail, cut, and the next ordinary run, a change of the
// other jail; the n-th of each gives values of its own, so that each row
// starts from the whole state the one before it left.
struct OverridesWriter {
  const char* name;
  std::function<std::vector<std::string>(const std::string& jail, int n)> args, next;
};

TEST_F(FirewallCuts, TheBanOverridesAndTheRunningJails) {
  if (::access("/usr/bin/fail2ban-client", X_OK) != 0) GTEST_SKIP() << "needs fail2ban";
  SharedHost host(dir, jails(dir));
  if (!host.ready()) GTEST_SKIP() << "no private namespaces here (unshare, overlay, nsenter)";
  if (!host.fail2banUp()) GTEST_SKIP() << "fail2ban did not start in the private host: " << host.fail2banOut();
  const auto known = childrenNow();
  const std::string jailD = dir.file("jail.d"), file = jailD + "/zz-tavrion-ipban.conf",
                    owed = host.inside("/run/tavrion-ipban.reloads");
  auto configure = [](const std::string& jail, const std::string& flag) {
    return std::vector<std::string>{"ipban", "configure", "--jail=" + jail, flag};
  };
  const std::vector<OverridesWriter> writers = {
      {"a jail's threshold set",
       [&](const std::string& j, int n) { return configure(j, "--bantime=" + std::to_string(900 + n)); },
       [&](const std::string& j, int n) { return configure(j, "--findtime=" + std::to_string(300 + n)); }},
      // Its jail leaves the file: only what the run noted before tells the
      // next one to restart it.
      {"a jail reset", [&](const std::string& j, int) { return configure(j, "--reset"); },
       [&](const std::string& j, int n) { return configure(j, "--maxretry=" + std::to_string(2 + n % 7)); }},
  };
  const char* places[] = {"ipban.row_written", "ipban.reloads_noted", "ipban.overrides_written", "ipban.jail_reloaded",
                          "ipban.jails_in_line"};
  const char* const names[] = {"alpha", "beta"};
  auto start = run(host, configure("alpha", "--maxretry=7"));
  ASSERT_TRUE(start.ok()) << start.out;
  int n = 0;
  for (const auto& w : writers)
    for (const char* place : places)
      for (const auto& sig : cuts::KillAndHangUp()) {
        const std::string jail = names[n % 2], other = names[(n + 1) % 2];
        SCOPED_TRACE(std::string(w.name) + " (" + jail + ") cut at " + place + " by " + sig.name);
        // The old state, as the row before left it: the rows, the file and
        // the running jails agree.
        const Values oldValues = rowValues(*db);
        const std::string oldFile = ReadFile(file);
        ASSERT_EQ(oldFile, fail2ban::renderOverrides(*db));
        ASSERT_EQ(show(liveValues(host)), show(oldValues));

        auto cut = cuts::RunCut(w.args(jail, n), place, sig, mark, "", {}, host.enter());
        cuts::ExpectCut(cut, place, sig);
        // Each jail runs with its old values or its new ones, whole; the
        // file is the old or the new. A shutdown's or a terminal's signal
        // waits for the end of the step: then all is new.
        const Values newValues = rowValues(*db), now = liveValues(host);
        const std::string nowFile = ReadFile(file);
        const bool deferred = sig.number != SIGKILL;
        EXPECT_TRUE(nowFile == fail2ban::renderOverrides(*db) || (!deferred && nowFile == oldFile)) << nowFile;
        for (const char* j : names)
          EXPECT_TRUE(now.count(j) && (now.at(j) == newValues.at(j) || (!deferred && now.at(j) == oldValues.at(j))))
              << j << " runs with " << show(now);
        if (deferred) {
          EXPECT_FALSE(std::filesystem::exists(owed));
        }
        EXPECT_EQ(joined(strays(jailD)), "");
        EXPECT_EQ(joined(strays(host.inside("/run"))), "");

        // The next ordinary run, for the other jail, brings both in line.
        auto next = run(host, w.next(other, n));
        EXPECT_TRUE(next.ok()) << next.out;
        EXPECT_EQ(ReadFile(file), fail2ban::renderOverrides(*db));
        EXPECT_EQ(show(liveValues(host)), show(rowValues(*db)));
        EXPECT_FALSE(std::filesystem::exists(owed));
        EXPECT_EQ(joined(strays(jailD)), "");
        EXPECT_EQ(joined(strays(host.inside("/run"))), "");
        EXPECT_EQ(joined(cuts::Leftovers(known)), "");
        ++n;
      }
}

}  // namespace firewall_cuts
